#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "QuorlinAgent/net/ConnectionLimits.h"
#include "QuorlinAgent/net/StreamConnection.h"

namespace quorlin::net {

// A connection's life, one row per move (its requests' own moves are its RequestBook's; when it
// is given up, ConnectionDeadlines'). The state is StreamConnection::state; the phase is how the
// listener is ending it: `ending` is its `draining` flag (the stop began, or it gave way at the
// cap), `delivering` the flag of that name (past the stop's bound), `input ended` the peer's shut,
// `peer gone` the flag of that name (its peer closed both ways).
// "Loop" moves are made by the thread holding the loop, "any" moves under the connection table's
// lock by whichever thread queues or finishes. The function of this class that makes each move,
// or says which, is named on its right; "(deadlines)" are ConnectionDeadlines' moves.
//
//   state      phase        event                                   next                     who
//   ---------  -----------  --------------------------------------  -----------------------  ----
//   (none)                  accepted                                reading                  loop   accepted
//   reading    serving      bytes read, the protocol wants more     reading                  loop   read
//   reading    serving      the protocol has what it needs          paused                   loop   looked
//   reading    serving      share in flight, lines wait their turn  reading, read on up to   loop   wantsInput
//                                                                   maxWaitingInputBytes
//   reading    any          the listener's ledger past the held     reading, not read until  loop   wantsInput
//                           bound, it holds something               its turn comes (but one
//                                                                   that is there and holds
//                                                                   nothing or less than a
//                                                                   call, or whose lines wait
//                                                                   for its own peer)
//   reading    serving      more replies untaken than the bound     reading, read on up to   any    wantsInput
//                                                                   maxWaitingInputBytes
//   reading    serving      a request finishes, or the peer takes   reading, resume owed     any    resumeOwed
//                           its replies, while lines wait
//   reading    serving      idle at the cap, a peer waits           ending, input shut, or   loop   answersBefore-
//                                                                   closed with none sent           GivingWay, gaveWay
//   reading    serving      idle, its head or its body past its     closed                   loop   (deadlines)
//                           deadline
//   reading    serving      the peer shuts its side, owed something input ended             loop   streamEnds
//   reading    serving      the peer shuts its side, owed nothing   closed                   loop   streamEnds
//   reading    any          its peer hangs up (closes both ways)    peer gone: its replies   loop   peerGone
//                                                                   dropped, and refused
//                                                                   lines whose refusals were
//                                                                   still queued handed back;
//                                                                   its socket read as any,
//                                                                   one request dispatched at
//                                                                   a time (wantsInput,
//                                                                   takesRequest)
//   reading    peer gone    its socket read to its end              input ended: as the      loop   streamEnds
//                                                                   peer's shut (every line
//                                                                   runs); its descriptor
//                                                                   closed
//   reading    any          its output fails (peer gone)            peer gone: its replies   any    peerGone
//                                                                   dropped (the hang-up
//                                                                   follows)
//   reading    any          its stream ends in a reset or another   peer gone, input ended:  loop   streamEnds
//                           error (its peer closed with replies     as the hang-up, its
//                           unread), whether its input had ended    socket read to its end
//                           or not                                  already
//   reading    peer gone    its input ends (or it is gone once its  stops counting; runs     loop   streamEnds,
//                           input has ended), or it has gone while  what it sent, one        or any peerGone
//                           its socket holds lines and the peers    request at a time        (stopsCounting)
//                           that have gone may hold a descriptor    (mayStart), then closes
//   reading    serving      the stop begins, owed nothing           closed, or ending with   loop   atStop
//                                                                   its input shut when
//                                                                   lines wait in its socket
//   reading    serving      the stop begins, owed something         ending                   loop   atStop, beginEnding
//   reading    ending       a line read (the protocol refuses it)   ending                   loop   read
//   reading    ending       more refusals untaken than their        ending, its lines wait   loop   roomForRefusal
//                           window while lines wait to be refused   unhanded, its socket not
//                                                                   read (resume owed once
//                                                                   the peer takes them)
//   reading    ending or    its book owes nothing and every line    closing (input shut      loop   answered
//              input ended  read is answered                        first where lines wait)
//   reading    any          a request finishes leaving its book     (the loop is asked to    any    endsOnceAnswered
//                           owing nothing                           look: closeAnswered)
//   paused                  its peer leaves (peerLeavingCancels)    closed once nothing runs loop   peerLeaves
//   paused                  the stop begins, owed nothing           closed                   loop   atStop
//   paused                  the stop begins, owed something         paused (its reply comes, loop   atStop
//                                                                   or the stop's bound)
//   The stop's bound cuts the requests of every connection but a lingering one (delivering from
//   then on, `delivers`), which moves on by its state:
//   closing    any          the stop's bound                        closing, its final reply loop   atBound
//                                                                   delivered
//   reading    any          the stop's bound, where the protocol    reading, input shut, its loop   atBound
//                           answers while draining                  socket's lines refused;
//                                                                   closing at once when owed
//                                                                   nothing and none wait
//   reading    any          the stop's bound otherwise, an answer   the same, until the      loop   atBound
//   or paused               its request's work took still on its    answer comes
//                           way
//   reading    any          the stop's bound otherwise, replies     closing: what is queued  loop   atBound
//   or paused               queued                                  is its final reply
//   reading    any          the stop's bound otherwise, nothing     closed                   loop   atBound
//   or paused               queued
//   reading    delivering   its socket read to its end, its lines   closing                  loop   answered
//                           refused, its book owing nothing
//   any but    delivering   its peer is found to have read bytes    the same, the stall      loop   peerTook
//   lingering               out of its socket since the last look   bound counted from now
//   any        delivering   its peer takes nothing it is owed for   closed                   loop   (deadlines)
//                           the stall bound, or delivery's bound
//   reading or              a final reply queued                    closing                  any    finalReply
//   paused
//   closing                 its output out                          lingering                any    retire
//   closing                 the peer shuts its side                 closing, input ended     loop   streamEnds
//   closing                 its peer takes nothing for idleTimeout  closed                   loop   (deadlines)
//   any but                 its output fails (peer gone)            lingering, both shut     any    retire
//   reading
//   lingering               the peer shuts its side                 closed                   loop   streamEnds
//   lingering               the linger time passes                  closed                   loop   (deadlines)
//   lingering  peer gone    (at once: nobody reads its input)       closed                   loop   (deadlines)
//   any                     reset, error, the protocol's close      closed                   loop
//
// A connection that is closed leaves the table: its output is dropped, its parked requests go.
//
// The moves change the connection's fields only; the connection table makes them under its lock,
// on the thread the row names, and does what they ask of the socket and of the loop (shutting the
// input and looking whether lines wait there, writing, closing, watching for input). Not
// thread-safe.
class ConnectionMoves {
 public:
  // The limits it keeps (refusalWindow taken as maxUnsentBytes where larger).
  using Rules = ConnectionLimits;

  explicit ConnectionMoves(Rules rules);

  static void accepted(StreamConnection& connection, ConnectionID id, ListenerClock::time_point now);
  // `count` bytes were read; whether the protocol is to see them (past its final reply a
  // connection's input is read only so that a peer blocked on sending it gets to read that reply).
  static bool read(StreamConnection& connection, std::size_t count, ListenerClock::time_point now);
  // The protocol looked at the input (any outcome but close). Whether it now reads no more
  // (paused), so that what it watches changes.
  static bool looked(StreamConnection& connection, ReadOutcome outcome, ListenerClock::time_point now);
  // Whether the connection is read now: the one place that says whether the loop reads a
  // connection's socket or leaves it alone, whatever its state. `heldRoom`: the listener's ledger
  // lets it hold more of what its peer sends (ConnectionTable::heldRoomLocked).
  bool wantsInput(const StreamConnection& connection, bool heldRoom) const;
  // What the loop watches the connection's socket for, given whether it is read: nothing at all
  // (no value) for a peer that has gone that is not read, whose hang-up epoll would report at
  // every turn whatever it is asked; otherwise input while it is read, output while replies wait,
  // and the peer's shut while a peer that leaves cancels (peerLeavingCancels) waits for its reply.
  std::optional<std::uint32_t> watches(const StreamConnection& connection, bool read) const;
  // Whether another request of the connection may be dispatched now: within its share (one at a
  // time for a peer that has gone), its replies within their bound.
  bool takesRequest(const StreamConnection& connection) const;
  // More of its replies wait for its peer than its bound.
  bool backedUp(const StreamConnection& connection) const;
  // Its peer, which is there, leaves replies untaken while the connection holds requests that do not
  // run (they wait for room for their replies) or it reads no more for them: what it holds waits for
  // its peer alone.
  bool waitsForItsPeer(const StreamConnection& connection) const;
  // A request finished, or the peer took replies: whether the protocol is owed a call for the
  // lines left in its input (once).
  bool resumeOwed(StreamConnection& connection) const;
  // Made to give way at the cap: whether what its peer sent is to be answered before it closes,
  // should bytes wait in its socket once its input is shut; otherwise it closes now.
  bool answersBeforeGivingWay(const StreamConnection& connection) const;
  // It gave way, its input shut with bytes still waiting there.
  static void gaveWay(StreamConnection& connection) { connection.draining = true; }
  // Its peer's stream ended: it shut its side (`gone` false: it may still read), or it went (a
  // reset or another error ends the stream of a peer that closed with replies unread; peerGone).
  // Whether the connection stays for what it is owed (it closes once that is out); otherwise it
  // closes now. However the stream ends, a connection still reading keeps every whole line it
  // read: they run as its share frees.
  static bool streamEnds(StreamConnection& connection, bool gone);
  // Its peer hung up, or its output failed: whether it serves a peer that has gone from now on
  // (one still reading), dropping its replies while what the peer sent runs; otherwise it ends as
  // any connection whose peer is gone (retire, or close).
  static bool peerGone(StreamConnection& connection);
  // Requests of a peer that has gone that are dispatched and run at once: the rest of what it sent
  // waits in its input and its socket for one of them to finish.
  static constexpr std::size_t kGonePeerShare = 1;
  // Whether another request of the connection may start now: any number within its share, but for
  // a peer that has gone, which waits for none of its answers, one at a time (kGonePeerShare), so
  // that the workers go first to the peers that wait for theirs.
  static bool mayStart(const StreamConnection& connection);
  // A peer that has gone stops counting against the cap: what it sent runs on, but it holds no
  // place a new peer may want. Whether it stops counting now (the table counts it down): once its
  // stream is over, or while its socket still holds lines if `descriptorRoom` (the listener's
  // connections that no longer count may hold another descriptor).
  static bool stopsCounting(const StreamConnection& connection, bool descriptorRoom);
  // Whether a request that has not started never does because nobody takes its answer: its peer
  // has gone (`connection` null: its connection closed) and it changes nothing. Any other may
  // store what its peer sent it for, and runs whoever takes its answer.
  static bool unwanted(const StreamConnection* connection, const DispatchedRequest& request);

  enum class AtStop {
    unchanged,             // closing or lingering, or its input ended: it goes on as it is
    lookAgain,             // being ended already: closes once answered (see answered)
    close,                 // owed nothing
    closeUnlessLinesWait,  // owed nothing, but what its peer sent is answered first (beginEnding)
    ending,                // owed something: beginEnding
  };
  AtStop atStop(const StreamConnection& connection) const;
  // The connection is ended from now on; whether the protocol is owed a call for the lines that
  // waited in its input for their turn, which it now refuses.
  static bool beginEnding(StreamConnection& connection);
  // While it is ended and its lines are refused: whether the next may go to the protocol now.
  // Otherwise they wait, marked in its book, until its peer takes enough.
  bool roomForRefusal(StreamConnection& connection) const;
  // Being ended (its input ended, or the stop, or giving way) and owed nothing by its book.
  static bool endsOnceAnswered(const StreamConnection& connection);
  enum class Answered {
    no,                      // still owed something, or not being ended
    closingUnlessLinesWait,  // closing, once its input is shut with nothing waiting there
    closing,                 // closing now: finalReply
  };
  Answered answered(const StreamConnection& connection) const;

  // A peer waiting for its reply shut its side: whether it is taken as giving up on its requests.
  bool peerLeaves(StreamConnection& connection) const;

  // The stop's bound: the connection delivers from now on. Whether the protocol is owed a call for
  // the lines left in its input, whatever its backup.
  static bool delivers(StreamConnection& connection);
  enum class AtBound {
    unchanged,        // closing or lingering (its final reply goes on, or is out), or an answer taken comes
    refuseWhatWaits,  // input shut; what its socket holds is read and refused, then answered
    finalReply,       // what is queued is its final reply: finalReply
    close,            // nothing owed
  };
  AtBound atBound(const StreamConnection& connection) const;
  // Looked at now, its peer had read `taken` of the bytes handed to its socket (nothing: the
  // kernel did not tell).
  static void peerTook(StreamConnection& connection, std::optional<std::uint64_t> taken, ListenerClock::time_point now);

  // What is queued for the connection is its final reply: it closes once that is out, and the
  // time its peer may take nothing of it counts from now.
  static void finalReply(StreamConnection& connection, ListenerClock::time_point now);
  // Its final reply is out, or its output failed: it lingers, and stops counting. False when it
  // lingers already.
  static bool retire(StreamConnection& connection, ListenerClock::time_point now);
  // Once its final reply is out, whether it shuts both ways rather than linger reading.
  bool shutsBothWays(const StreamConnection& connection) const;

 private:
  // The requests it may have dispatched at once.
  std::size_t share(const StreamConnection& connection) const;
  // Whether its share leaves room for the lines waiting in its input.
  bool shareRoom(const StreamConnection& connection) const;
  // More refusals wait for its peer than their window.
  bool refusalsBackedUp(const StreamConnection& connection) const;
  // Whether its output leaves room for what waits in its input: for lines to refuse, within the
  // refusals' window; for any other, within its bound.
  bool outputRoom(const StreamConnection& connection) const;

  Rules rules_;
};

}  // namespace quorlin::net
