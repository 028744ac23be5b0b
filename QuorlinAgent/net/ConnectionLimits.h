#pragma once

#include <cstddef>
#include <optional>

namespace quorlin::net {

// What a listener's connections may hold, each and together: stated here once, and read as they
// are by the listener's options, its connection table and the table of a connection's moves.
// What a connection holds counts against them from the moment it is held until it is let go,
// whatever the connection's state (see ConnectionTable::Ledger).
struct ConnectionLimits {
  // Connections open at once that count as places. At the cap the listener stops accepting, so that
  // new peers wait in the socket's backlog, and accepts again once one stops counting; with a head
  // deadline or idleGivesWayAtCap, it first makes room by having one give way.
  std::size_t maxConnections = 64;
  // Requests of one connection dispatched and not yet finished; at the bound the connection starts
  // nothing more until one finishes, and is still read until its input holds maxWaitingInputBytes
  // of lines waiting for their turn.
  std::size_t maxRequestsInFlight = 16;
  // While a connection has its share of requests in flight, what its peer sends behind them is
  // still read, up to this much waiting in its input for its turn, in order: a cancel among it
  // stops the request it names before it starts, however much was sent before the cancel. Some
  // 300 calls of 1.7 KB with their cancels, or 2,000 small ones, fit (as much as the launcher
  // hands over at once); past it the peer waits.
  std::size_t maxWaitingInputBytes = 2 * 1024 * 1024;
  // Replies a connection's peer has not taken yet: above this, the connection is not read and the
  // requests already in its input wait, until the peer takes enough. Memory then stays flat
  // whatever a peer leaves unread (a hung client, a stalled pipe behind a relay). 2 MiB is some
  // ninety `tools/list` replies ahead of a peer, so one that reads at all never waits on it. A
  // single reply is never cut: one larger than the bound is queued whole.
  std::size_t maxUnsentBytes = 2 * 1024 * 1024;
  // What the listener's connections hold of what their peers sent, together: their input (the
  // lines waiting there, an unfinished one, and lines a stop refused whose refusal has not reached
  // the socket) and the requests they dispatched that have not started, but for what waits for its
  // own peer, which is there, to take its replies (each connection's own bounds hold that). Past it,
  // the connections that hold something are read one at a time, in turn, as a queue, until it
  // falls below three quarters of it: the one whose turn it is reads on until it holds nothing, so
  // that a line longer than the bound is still read whole, and then the turn passes to the one that
  // has waited longest. A peer that is there and holds nothing is still read, a call's worth (4 KiB)
  // at a time, and one that holds less than an ordinary call (32 KiB: a new client's call) up to
  // that, within that much for each place on top of the bound. A peer that pipelines and leaves,
  // however many do, then no longer makes the agent hold all it sent, and every connection that
  // waits gets its turn.
  std::size_t maxHeldInputBytes = 32 * 1024 * 1024;
  // Descriptors of connections that no longer count as places (peers that have gone whose sockets
  // still hold lines to run, connections that gave way at the cap while what they sent is answered,
  // connections lingering after their final reply): past this many, a peer that has gone keeps
  // counting, no connection gives way, and the newest peers wait in the backlog, so that what
  // leaves cannot use up the descriptors new clients, the store and the log need. Nothing: a
  // quarter of the process's open-file limit, at most 1,024 (departedDescriptors()).
  std::optional<std::size_t> maxDepartedDescriptors;
  // Workers of the agent's one request pool, which its composition root makes and hands to every
  // listener: every transport's requests together never take more threads than this.
  static constexpr std::size_t kRequestWorkers = 32;
  // Requests of peers that have gone let run at once, among all of theirs: what they sent uses the
  // workers that peers waiting for answers leave, and never queues ahead of those on all of them.
  // Half the agent's request pool.
  std::size_t maxGonePeersRunning = kRequestWorkers / 2;
  // While it is ended, the refusals a connection may leave untaken before the next line waits
  // (taken as maxUnsentBytes where larger): at a stop every connection may hold 2 MiB of small
  // lines, each refusal of them some three times its size, and a refusal costs little to make
  // once the peer takes those before it. A Unix socket's buffer and as much again.
  std::size_t refusalWindow = 256 * 1024;
  // The protocol answers what a draining connection's peer sends (it refuses it): a connection with
  // bytes not yet read when the drain begins is read before it closes, and a draining connection
  // closes both ways once answered, so that a peer sending just then is told its send failed rather
  // than have it dropped unread (a Unix socket's sender gets EPIPE).
  bool answersWhileDraining = false;
  // A peer that shuts its side of a connection waiting for its reply (the protocol stopped reading
  // it) has given up on it: its requests not running yet never run, and with none running the
  // connection closes (protocols of one request per connection, whose clients never half-close to
  // wait for the reply: HTTP).
  bool peerLeavingCancels = false;

  // maxDepartedDescriptors as it stands for this process now.
  std::size_t departedDescriptors() const;
  // Descriptors the listener's connections may hold together: the places and the departed.
  std::size_t maxDescriptors() const { return maxConnections + departedDescriptors(); }
};

}  // namespace quorlin::net
