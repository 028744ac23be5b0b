#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/net/ConnectionDeadlines.h"
#include "QuorlinAgent/net/ConnectionLimits.h"
#include "QuorlinAgent/net/ReplyBudget.h"
#include "QuorlinAgent/net/RunningRequests.h"
#include "QuorlinAgent/net/StreamConnection.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/HandBackSchedule.h"

namespace quorlin::platform {
class TaskPool;
}

namespace quorlin::net {

// The socket-serving layer under the agent's stream transports: one listening socket (TCP on
// 127.0.0.1, or a Unix stream socket) served by one event loop (ListenerLoop), which stands in
// for the transport's serial queue ("mcp.http", "mcp.uds"), over a table of its connections
// (ConnectionTable) and their deadlines (ConnectionDeadlines). The loop accepts, reads and
// writes; it never runs request work, which goes through `dispatch`: a request dispatched from
// the loop while the loop's other thread stands by runs on the thread that read it, once that
// thread has handed the loop over (so it starts without waking a sleeping thread); every other
// request runs on the owner's pool of workers. Protocol code sees each connection as an id, a
// growing input buffer and `send`.
//
// A stop drains: the listening socket closes at once, connections owed nothing close, and every
// request already dispatched runs to its end and is answered before its connection closes; what
// a draining connection's peer sends meanwhile is still read and handed to the protocol, which
// sees `draining()` and refuses it. The drain's bound limits how long work runs, not how long a
// peer may take to read what it is owed: a request still in flight then stores nothing more and
// gets its CutReply (the number cut is told to `cut`), and each connection goes on delivering
// what it owes while its peer takes it, the lines left in its socket refused, then ends. Only a
// peer that takes nothing for the stall bound loses what it is owed; the loop ends at the latest
// once delivery has gone on for its own bound.
//
// Replies are bounded: a connection's peer may leave maxUnsentBytes of them untaken before the
// connection is read no more, and all connections sharing a ReplyBudget together hold what it
// allows, replies being built included, before requests that would add to it wait, parked off
// the workers (see ReplyBudget).
class StreamListener {
 public:
  using ConnectionID = net::ConnectionID;
  using ReadOutcome = net::ReadOutcome;
  using MinimumRate = net::MinimumRate;

  // Workers of the agent's one request pool (see ConnectionLimits, whose bounds are shares of it).
  static constexpr std::size_t kRequestWorkers = ConnectionLimits::kRequestWorkers;
  // How long a stop waits for the requests already read. Longer than any call that works on this
  // machine alone (database reads and writes take milliseconds, a web call of the tools a few
  // seconds), and short enough that a stopping agent lets go of its socket, port and lock well
  // within the 30 s an updated agent waits for them. A run of a local model may take longer: it
  // is cut, and said so.
  static constexpr std::chrono::milliseconds kDrainBound{10'000};
  // Past the drain's bound, a peer that takes nothing of what it is owed for this long is given up
  // with its replies: as long as the HTTP server waits for a final reply its peer takes nothing
  // of. Every byte the peer reads counts, and the bound starts again from the last: a client busy
  // elsewhere, reading 20 s late, or reading a few hundred bytes a second keeps what it is owed.
  static constexpr std::chrono::milliseconds kStalledReaderBound{30'000};
  // How long after the stop began its connections may go on delivering what they owe, however
  // their peers read (never less than the drain's bound): a stopping agent lets go of them a
  // minute after its stop began at the latest, well within the 90 s a service manager waits.
  static constexpr std::chrono::milliseconds kDeliveryBound{60'000};

  // Runs on the loop thread after bytes arrived: `buffer` holds every byte the protocol has not
  // consumed (it removes what it uses), the last `freshBytes` of it new. It is also called with
  // no fresh bytes once a request finishes after `dispatch` refused one, so that the requests
  // still waiting in the buffer go out. It must not block. It may call `send` and `dispatch`
  // for the same connection.
  using ReadHandler = std::function<ReadOutcome(ConnectionID connection, std::string& buffer, std::size_t freshBytes)>;
  // Runs on the loop thread once a connection stops counting: closed, or retired after its final
  // reply went out. Once per connection; not for those closed by stop().
  using EndedHandler = std::function<void(ConnectionID connection)>;

  // Where a listener's requests run and how its stop ends them.
  struct Requests {
    // Where dispatched requests run, but the one the loop's thread keeps for itself: the agent's
    // one request pool (kRequestWorkers), so that no number of peers or requests costs more
    // threads. It must outlive every request dispatched to it. Null: the process's shared task
    // pool (tests, tools).
    platform::TaskPool* workers = nullptr;
    // How long a stop lets the requests already read run (see stopAccepting).
    std::chrono::milliseconds drainBound = kDrainBound;
    // Told, on the loop's thread, how many requests were still running when the bound was up.
    std::function<void(std::size_t requests)> cut;
    // The replies of every listener of the process together (the composition root makes one);
    // null: one of this listener's own.
    std::shared_ptr<ReplyBudget> budget;
    // Where the listener counts its requests running, with those of the other listeners given
    // the same; null: counted by nobody else.
    std::shared_ptr<RunningRequests> running;
    // Past the drain's bound, how long a peer may take nothing of what it is owed; and how long
    // after the stop began delivery goes on at most.
    std::chrono::milliseconds stalledReaderBound = kStalledReaderBound;
    std::chrono::milliseconds deliveryBound = kDeliveryBound;
    // When and how the heaps give back what the requests left free (see
    // platform::HandBackSchedule): `release` runs on the loop's thread once the hand-back is due,
    // and returns when to run again for what it kept. Null: platform::releaseFreeMemory.
    struct HandBack {
      std::function<std::optional<std::chrono::steady_clock::time_point>()> release;
      std::chrono::steady_clock::duration settled = platform::HandBackSchedule::kSettled;
      std::chrono::steady_clock::duration atLatest = platform::HandBackSchedule::kAtLatest;
    } handBack;
  };

  // What its connections may hold, each and together (ConnectionLimits), and how it serves them.
  struct Options : ConnectionLimits {
    std::string queueLabel;  // the loop thread's name, e.g. "mcp.http"
    // A connection still reading that receives nothing for this long is closed unanswered.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Protocols that open with a head (HTTP): the time from accept until the handler says the
    // head is complete (readBody or stopReading), however steadily its bytes come.
    std::optional<std::chrono::milliseconds> headTimeout;
    // The head's deadline while the listener is at its cap (see ConnectionDeadlines::Rules).
    std::optional<std::chrono::milliseconds> headTimeoutAtCap;
    // A body read slower than this on average is closed unanswered.
    std::optional<MinimumRate> minimumBodyRate;
    Requests requests;
    // Unix sockets: peers whose user id differs are closed as soon as they are accepted.
    std::optional<uid_t> requiredPeerUID;
    // At the cap, the connection idle longest is closed for a peer waiting to be accepted
    // (protocols whose clients keep connections open between requests).
    bool idleGivesWayAtCap = false;
    // After a final reply, how long input is still drained so that the peer reads the reply
    // rather than a reset caused by bytes it sent and we never read.
    std::chrono::milliseconds lingerTime{2000};
    EndedHandler ended;
  };

  // Throws platform::Error when the loop's descriptors cannot be made.
  StreamListener(Options options, ReadHandler handler);
  ~StreamListener();  // stops
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and starts the loop. Throws platform::Error.
  void startTCP(std::uint16_t port);
  // Binds a Unix stream socket at `path`, created with mode 0600, and starts the loop. The
  // caller removes stale files first. Throws platform::Error.
  void startUnix(const std::filesystem::path& path);

  // Begins the stop: returns once the listening socket is closed (right away on the loop's own
  // thread, where it closes at the end of the round), so that nobody connects any more and an
  // owner may bind the address again. The drain goes on in the loop: connections owed nothing
  // close now; the others close once the requests already read are answered and their replies
  // are out, and are read meanwhile where the protocol answers while draining (what their peers
  // send then is refused); at `drainBound` the requests still in flight are cut, and what is owed
  // is delivered to peers that take it, until `deliveryBound` after this call. Idempotent; any
  // thread.
  void stopAccepting();
  // stopAccepting(), then waits for the drain and the delivery to end (within `deliveryBound` of
  // the first stop, or `drainBound` when longer) and for dispatched work to let go of what it
  // holds (so that an owner stopping the listener also stops what its requests reach), within
  // `drainBound`. A request's own stop, and one on the loop's thread, skip the waits. Idempotent.
  void stop();

  // Queues `bytes` whole behind earlier sends of the connection; with `closeAfterSend`, the
  // connection is closed once they are out and further sends are dropped. Any thread. False
  // when the connection is gone or closing (the bytes are dropped).
  bool send(ConnectionID connection, std::string_view bytes, bool closeAfterSend = false);
  // The same, taking the bytes over rather than copying them when nothing is queued before them:
  // a reply of hundreds of megabytes is then held once.
  bool sendOwned(ConnectionID connection, std::string&& bytes, bool closeAfterSend = false);
  // The connection's final reply: `head`, then the first `length` bytes of `file`, read a piece
  // at a time as the peer takes them, so that no file is ever held in memory; the connection
  // closes once they are out. A file shorter than `length` cuts the connection off. Any thread.
  // False when the connection is gone or closing (the file is closed).
  bool sendFile(ConnectionID connection, std::string head, platform::FileDescriptor file, std::uint64_t length);

  // Runs `work` as a request of `connection` (on the workers, or on the thread that read it once
  // that thread has left the loop), counted in flight until it returns. False, running nothing,
  // when the connection has maxRequestsInFlight requests in flight (the handler leaves the
  // request in its buffer and is called again once one finishes) or is gone. A connection whose
  // peer ends its input keeps its requests: it closes once they are finished and their replies
  // are out (dropped, for a peer that hung up). Any thread.
  // `cut`: what the connection is sent for this request should a stop's bound come while it is
  // still in flight (see CutReply). Every write the work commits passes the request's gate
  // (platform::CommitFence::Gate), which the stop closes first.
  // `kind`: what the request's reply is reckoned by, for the reply budget (the protocol's name
  // for the kind of request, e.g. its method); requests of one kind are taken to answer alike.
  // `key`, when given, is set to the request's key (for cancel) before the work can start.
  // `effect`: whether the work changes nothing beyond its answer. A peer that hangs up (closes both
  // ways) takes no answer, but every whole line it sent before is its protocol's as for a peer
  // that only shut its side: its requests run to their end, but for those that change nothing and
  // have not started, which never do. What may change something runs whoever takes its answer.
  // `bytes`: what the request holds of what its peer sent (its line, its body) until it starts,
  // which counts against maxHeldInputBytes until then.
  bool dispatch(ConnectionID connection, std::function<void()> work, CutReply cut = {}, std::string kind = {},
                RequestKey* key = nullptr, RequestEffect effect = RequestEffect::mayChange, std::size_t bytes = 0);

  // From the work of a dispatched request, right before it answers: true once, for whoever takes
  // the request's one answer first (its work, a stop's cut at the drain bound, or its peer's
  // cancel, which leaves it unanswered); false when another took it, and the work then sends
  // nothing. True outside dispatched work.
  static bool claimAnswer();

  // The connection's peer gave up on a request it sent that is still in flight: one that has not
  // started never runs (it finishes at once, unanswered by the listener); one running has its
  // commit gate shut and then its stop token stopped (platform::currentStopToken(), so its next
  // check of cancellation fails), so that work the stop wakes finds the gate shut and stores
  // nothing more, and runs on to its end. What it stored before stays. The protocol sends no reply for it. False,
  // changing nothing, when the connection has no such request in flight. Any thread; never waits.
  bool cancel(ConnectionID connection, RequestKey key);

  // Whether the listener has begun to stop: requests read from now on are to be refused by the
  // protocol rather than dispatched. Any thread; within one call of the read handler it does not
  // change, so the lines the handler is given are all dispatched as usual or all refused (and
  // then it is given one line at a time, as the peer takes the refusals).
  bool draining() const;
  // Whether the protocol refuses what it reads of `connection` now: from the moment the stop is
  // asked for (draining()), but for a connection whose peer has gone. Nobody could send its lines
  // again, so they run as they would have, until the stop's bound. The loop's thread, from the
  // read handler.
  bool refuses(ConnectionID connection) const;

  // From the read handler, once it said readBody: the connection's body must be whole within
  // `within` from now, or the connection is closed unanswered, however steadily its bytes come.
  void limitBody(ConnectionID connection, std::chrono::milliseconds within);

  // Connections accepted and not yet closed (or closing after their final reply).
  long activeConnections() const;
  // Connections the listener still holds, counting or not: a peer that has gone is held until what
  // it sent has run, its socket closed once read to its end.
  std::size_t heldConnections() const;
  // What its connections hold together, as counted against its limits (ConnectionTable::ledger).
  Holdings holdings() const;
  // Rounds its loop has made, each a wait for events (ListenerLoop::rounds).
  std::uint64_t loopRounds() const;
  // The TCP port bound by startTCP; 0 otherwise.
  std::uint16_t localPort() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorlin::net
