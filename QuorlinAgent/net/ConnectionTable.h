#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/net/ConnectionDeadlines.h"
#include "QuorlinAgent/net/ConnectionLimits.h"
#include "QuorlinAgent/net/ConnectionMoves.h"
#include "QuorlinAgent/net/ListenerLoop.h"
#include "QuorlinAgent/net/ReplyBudget.h"
#include "QuorlinAgent/net/StreamConnection.h"
#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::net {

// The connections of a StreamListener and their admission: the table of open connections, what
// each is owed and wants, the output queued for it, its requests in flight, and whether the
// listening socket is being accepted from. One lock guards it all.
//
// The rule: only the loop's thread admits, reads, ends and closes connections, and judges one
// being ended done; so it alone touches a connection's input and descriptor without the lock,
// while other threads queue replies and start and finish requests under it. The calls of the
// first kind assert that the calling thread holds the loop (ListenerLoop::holdsLoop); the
// sections below say which calls are whose.
//
// A connection's life is one table of moves, each made by a function of ConnectionMoves, whose
// file holds the table; the connection table makes them under its lock, on the thread each row
// names, and does what they ask of the socket and of the loop.
//
// A connection that is closed leaves the table: its output is dropped, its parked requests go.
//
// Its jobs are split by file: ConnectionTable.cpp admits, reads, closes and gives up connections;
// ConnectionStop.cpp drains them at the stop and cuts their requests at its bound;
// ConnectionRequests.cpp counts their requests (each connection's RequestBook), parks those whose
// replies would not fit and queues and writes their output; ConnectionLedger.cpp counts what each
// holds and holds them to the listener's bounds.
class ConnectionTable {
 public:
  // The keys of the loop: the listening socket's, then one per connection, its id.
  static constexpr std::uint64_t kListenerKey = ListenerLoop::kWakeKey + 1;
  static constexpr ConnectionID kFirstConnectionID = kListenerKey + 1;

  struct Limits : ConnectionLimits {
    // Whether takeEnded() is asked for the connections that stopped counting.
    bool recordsEnded = false;
  };

  // `budget`: the replies of every listener it is shared with; null makes one of this table's own.
  ConnectionTable(ListenerLoop& loop, Limits limits, ConnectionDeadlines deadlines,
                  std::shared_ptr<ReplyBudget> budget);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The listening socket, watched under kListenerKey whenever accepting is open. Before the loop
  // starts.
  void watchListener(int fd);

  // ---- admission; the loop's thread ----

  enum class Room { free, evict, full };
  // Whether another connection may be accepted now: below the cap, or once `evictee` (the
  // connection that may be closed to make room soonest) has given way. At the cap with no such
  // connection, accepting pauses until a connection stops counting or one becomes evictable. With
  // the listener's descriptors at their bound, or those of connections that no longer count
  // (which one giving way would add to), accepting pauses until one is let go: the newest peers
  // wait in the backlog, and the rest of the process keeps its descriptors.
  Room room(ListenerClock::time_point now, ConnectionID& evictee);
  // Accepting rests until `until` (accept failed for lack of descriptors or memory).
  void backOff(ListenerClock::time_point until);

  // ---- connections; the loop's thread ----

  // Takes an accepted socket in; 0 when epoll would not watch it (the socket is closed).
  ConnectionID admit(platform::FileDescriptor fd, ListenerClock::time_point now);
  // The connection while it is in the table. The pointer stays valid on the loop's thread until
  // the loop itself closes the connection; its fields but `input` and `fd` need the lock.
  StreamConnection* find(ConnectionID id);

  // Writes what is queued when the descriptor can take more; whether the connection then wants
  // input. Nothing when it is gone.
  std::optional<bool> ready(ConnectionID id, bool writable);
  // The peer's stream ended: it shut its side, or (`gone`) the stream ended in a reset or another
  // error, as a Unix socket's does when its peer closed with replies unread, and the peer has
  // gone (as hungUp). True when the connection stays for what it is owed (a final reply, replies
  // queued, requests it sent, or, for a gone peer, its lines still to run), closing once they are
  // done; false when it should be closed. Requests put in `parked` were parked and never run now
  // (the caller finishes them).
  bool streamEnded(StreamConnection& connection, bool gone, std::vector<std::shared_ptr<DispatchedRequest>>& parked);
  // `count` bytes were read (and appended to its input); whether the protocol should see them.
  bool noteRead(StreamConnection& connection, std::size_t count, ListenerClock::time_point now);
  // What the protocol made of the input (but close, which is close()). Whether lines of the
  // connection now wait in its input for its turn, its share being in flight.
  bool apply(StreamConnection& connection, ReadOutcome outcome, ListenerClock::time_point now);

  // Whether the connection's input goes to the protocol a line at a time while the listener stops
  // (`stopping`): it is still read, and the protocol refuses each line it reads then
  // (answersWhileDraining). Not for a peer that has gone: its lines run (StreamListener::refuses).
  bool refusesLineByLine(const StreamConnection& connection, bool stopping) const;
  // Whether the connection's peer has gone; false once it is closed. Any thread.
  bool peerGone(ConnectionID id) const;
  // Whether the next of those lines may go now: while what waits for its peer is within the window
  // of its refusals. Otherwise the lines wait, marked in its book, until its peer takes enough (a
  // resume is owed).
  bool roomForRefusal(StreamConnection& connection);
  // While the protocol refuses a connection's lines one after another, what is queued for it goes
  // out in one flush once they are handed over (endRefusing, told whether lines still wait for
  // room for their refusals), rather than a send for each refusal.
  void beginRefusing(ConnectionID id);
  void endRefusing(bool linesWait);
  // The lines that waited for room for their refusals are back in its input (its peer went): they
  // no longer wait for its peer.
  void refusalsTakenBack(StreamConnection& connection);
  // The line just handed over (it ends at `unhandedAt` in its `unhanded`) was refused: it is kept
  // until its refusal, queued by now, has reached the socket.
  void refused(StreamConnection& connection);
  // Lets go of the refused lines whose refusals have reached the socket: they were answered.
  void pruneRefused(StreamConnection& connection);
  // The most the next read of the connection may take: past the held bound, a peer that is there
  // and holds nothing is read a call's worth (kCallReadBytes), and one that holds less than an
  // ordinary call (kCallBytes) up to that while reads out of turn have room, so that peers that
  // each leave right after such reads keep little; any other as much as the socket has.
  std::size_t readLimit(const StreamConnection& connection) const;
  static constexpr std::size_t kCallReadBytes = 4096;
  // An ordinary call, a new client's first among them: one this size is answered past the held
  // bound without waiting for the turns of the large lines that keep the listener there.
  static constexpr std::size_t kCallBytes = 32 * 1024;

  // The peer of a connection waiting for its reply shut its side (with peerLeavingCancels): its
  // requests not running yet are cancelled, those returned were parked (the caller finishes
  // them), and `closeNow` says that nothing of it runs any more, so that it may be closed.
  std::vector<std::shared_ptr<DispatchedRequest>> peerLeft(ConnectionID id, bool& closeNow);

  // The peer hung up (closed both ways): whether the connection, still reading, serves a gone peer
  // from now on (ConnectionMoves::peerGone); the caller then reads its socket to its end, and its
  // input ends there as a peer's shut ends it (streamEnded). Its replies are dropped. Its requests
  // that change nothing (RequestEffect) and have not started never start, nor does any such
  // request of it that comes to start later: their answer is all they make. Those put in
  // `parked` were parked (the caller finishes them). The others run, and the lines waiting in its
  // input are handed out as its share frees, as for a peer that only shut its side: what a write
  // of it stores is kept, and the connection closes once they are done. It stops counting once its
  // stream is over. False for a connection not reading: it ends as before.
  bool hungUp(StreamConnection& connection, std::vector<std::shared_ptr<DispatchedRequest>>& parked);

  // Closes the connection now, unanswered; it stops counting.
  void close(ConnectionID id);
  // Makes room at the cap with the connection room() named: it stops counting now. Where the
  // protocol answers while draining (its peers keep connections open between requests, and may
  // send on one just as it is chosen), it first stops taking input, so that its peer's next send
  // fails and goes to its next connection, and what the peer had sent already is read and
  // answered before it closes; with nothing sent, or for any other protocol, it closes now.
  void evict(ConnectionID id);
  // Forgets every connection, shutting each down, and stops watching the listening socket.
  // Requests handed back and not yet taken will never run: what they hold of the budget, which
  // outlives this listener, goes back.
  void closeAll();

  // ---- the loop's rounds; the loop's thread ----

  // Parked requests that may run now; each handed over once.
  std::vector<std::shared_ptr<DispatchedRequest>> takeUnparked();
  // Connections whose protocol is owed a call because a request finished, or the peer took its
  // replies, while others waited in their input, or because the listener began to drain. Each
  // is handed over once.
  std::vector<ConnectionID> takeResumes();
  // Before such a call: the connection is not owed one any more. Whether it still reads.
  bool resumeBegins(ConnectionID id);
  // After it: a connection being ended that it left owing nothing moves on to closing.
  void resumeEnds(ConnectionID id);
  // After a round's reads, every line read handed to the protocol: the connections whose last
  // request finished off the loop since, owed nothing more, move on to closing (see
  // finishRequest). Any connection of a stopping listener is looked at again by drain().
  void closeAnswered();
  // Connections that stopped counting since the last call (closed, or retired after their final
  // reply), in that order.
  std::vector<ConnectionID> takeEnded();
  // Closes the connections past the time they are given up, resumes accepting where its pause
  // is over, and lets replies left unread for long stop holding the budget from those waiting
  // for it (ConnectionDeadlines::leavesBudgetAt).
  void expire(ListenerClock::time_point now);
  // The earliest time expire() has something to do; nothing when there is none.
  std::optional<ListenerClock::time_point> nextDeadline() const;
  // No connection left, lingering ones included.
  bool empty() const;

  // ---- the stop; the loop's thread ----

  // Stops watching the listening socket for good. Connections owed nothing close now; the others
  // are still read, so that what their peer sends meanwhile is seen by the protocol (which
  // refuses it), and each closes once the requests it sent are answered (those waiting in its
  // input are handed to the protocol again). Called again after every round, it closes those
  // that have come to be owed nothing. Where the protocol answers while draining, a connection
  // stops taking input before it closes, and what its peer had sent is read and answered first.
  void drain();
  struct Cut {
    // Requests cut (running or not started yet), a final reply still being written counting as one.
    std::size_t running = 0;
    // Requests that were parked, never to run: the caller finishes them.
    std::vector<std::shared_ptr<DispatchedRequest>> parked;
  };
  // The stop's bound: every request still in flight stores nothing more (its commit gate closed,
  // waiting for a commit under way, off the lock) and gets its CutReply; those not started never
  // will. One whose work took its answer already is left to send it, and its connection waits for
  // it: the answer is on its way, and nothing else would tell its peer. Work is over, but what is
  // owed is not dropped: each connection goes on delivering what it has queued while its peer
  // takes it, and where the protocol answers while draining, stops taking input and has the whole
  // lines left in its socket read and refused (as its output leaves room), then ends. A peer that
  // takes nothing for the stall bound is given up (see ConnectionDeadlines); drain() closes those
  // done. Once only.
  Cut cut();

  // ---- any thread ----

  // The connection is given up at `deadline` unless its body is whole by then.
  void limitBody(ConnectionID id, ListenerClock::time_point deadline);

  // Queues `bytes` as one piece behind earlier sends; with `closeAfterSend` the connection closes
  // once they are out. False when the connection is gone or closing. A peer that has gone takes
  // nothing: the bytes are counted as its reply, then dropped.
  bool queue(ConnectionID id, bool closeAfterSend, std::string&& bytes);
  // Queues `head` and then the first `length` bytes of `file` as the connection's final reply,
  // read in pieces as the peer takes them; false (the file is let go) when the connection is
  // gone or closing. A file that ends early cuts the connection off.
  bool queueFile(ConnectionID id, std::string head, platform::FileDescriptor file, std::uint64_t length);

  // Counts a request of the connection in flight; null when it has its share in flight or more
  // than maxUnsentBytes of replies its peer has not taken (it is owed a resume once one finishes
  // or the peer takes them), or is gone, closing or past the stop's bound. `cut`: what a stop
  // sends for it at its bound. `kind`: what its reply is reckoned by (see ReplyBudget). `effect`:
  // whether it may run once nobody takes its answer.
  std::shared_ptr<DispatchedRequest> startRequest(ConnectionID id, std::uint64_t key, std::function<void()> work,
                                                  CutReply cut, std::string kind = {},
                                                  RequestEffect effect = RequestEffect::mayChange,
                                                  std::size_t bytes = 0);
  enum class Start { run, parked, cancelled };
  // Whether the request may run now, on the calling thread: while its reply is reckoned to fit
  // its connection's bound beside what the connection holds and builds, and the budget
  // (ReplyBudget::admit). Otherwise it is parked and handed back by takeUnparked(), oldest first,
  // once there is room. A request whose connection or peer is gone runs, but for one that changes
  // nothing; one its peer cancelled, or a stop cut before it started, never does (the caller
  // finishes it).
  Start beginRun(const std::shared_ptr<DispatchedRequest>& request);
  struct Cancelled {
    std::shared_ptr<DispatchedRequest> request;  // null: no such request in flight
    bool wasParked = false;                      // no worker holds it: the caller finishes it
  };
  // The peer gave up on a request of the connection still in flight: marks it cancelled and
  // answered. The caller shuts its gate and then stops its token, off the lock.
  Cancelled cancel(ConnectionID id, RequestKey key);
  // A request finished, on the thread that ran it; true when the loop must be woken. A connection
  // being ended that it leaves owed nothing is closed by the loop's thread (closeAnswered()),
  // which alone knows whether lines it has just read wait for an answer.
  bool finishRequest(const std::shared_ptr<DispatchedRequest>& request);
  // Whether replies were freed since the last call after a burst large enough that the heap
  // should give their memory back.
  bool takeTrimDue() { return trimDue_.exchange(false); }

  // ---- the ledger; any thread ----

  // What the connections in the table hold together, as counted against the limits: each
  // connection's descriptor, its input, its requests not started and its unsent output count from
  // the moment they are held until they are let go, whatever its state, and a change of state
  // moves nothing out of the count. Past maxHeldInputBytes the connections that hold
  // more than a call's worth are read in turn (heldRoomLocked); past maxDescriptors() or the departed descriptors, the
  // newest peers wait in the backlog (room).
  Holdings ledger() const;
  // The same, counted afresh from what each connection holds now: equal to ledger() whenever the
  // table is between moves.
  Holdings countHoldings() const;

  // Connections accepted and not yet closed (or closing after their final reply).
  long active() const { return active_.load(); }
  // Connections in the table, counting or not. Any thread.
  std::size_t held() const;

 private:
  // Asserts that the calling thread holds the loop: the move is the loop's alone.
  void loopOnly() const;
  static bool inputWaiting(const StreamConnection& connection);
  static bool shutInput(const StreamConnection& connection);
  bool wantsInputLocked(const StreamConnection& connection) const;
  bool backedUpLocked(const StreamConnection& connection) const;
  bool roomForReplyLocked(const StreamConnection& connection, const DispatchedRequest& request) const;
  std::size_t holdsLocked(const StreamConnection& connection) const;
  bool emptyHandedWaitLocked() const;
  bool mayRunLocked(const StreamConnection& connection, DispatchedRequest& request);
  bool mayStartLocked(const StreamConnection& connection) const;
  void letRunLocked(const StreamConnection& connection, DispatchedRequest& request);
  void recountLocked(StreamConnection& connection);
  void ledgerChangedLocked(const Holdings& before, const Holdings& after);
  bool heldRoomLocked(const StreamConnection& connection) const;
  bool outOfTurnRoomLocked() const;
  void awaitTurnLocked(StreamConnection& connection);
  bool turnOverLocked(const StreamConnection& connection) const;
  void passTurnLocked();
  void turnComesLocked(StreamConnection& connection, ListenerClock::time_point now);
  void pruneRefusedLocked(StreamConnection& connection);
  void goneStopsCountingLocked(StreamConnection& connection);
  void releaseGoneDescriptorLocked(StreamConnection& connection);
  bool peerGoneLocked(StreamConnection& connection, std::vector<std::shared_ptr<DispatchedRequest>>* parked);
  void excuseUnreadLocked(ListenerClock::time_point now);
  void lookAtTakenLocked(StreamConnection& connection, ListenerClock::time_point now);
  void parkLocked(const std::shared_ptr<DispatchedRequest>& request);
  void sendBehindLocked(const std::vector<ConnectionID>& served);
  void releasedLocked(bool trimDue);
  void waitsForBudgetLocked();
  void unparkLocked();
  void unparkPassLocked(bool beyondBound, std::vector<ConnectionID>& served);
  void giveBackUnparkedLocked();
  bool giveUpLocked(StreamConnection& connection, DispatchedRequest& request);
  void resumeOnceDrainedLocked(StreamConnection& connection);
  bool closeIfDrainedLocked(StreamConnection& connection);
  void deliverLocked(StreamConnection& connection, std::vector<ConnectionID>& closing);
  void flushLocked(StreamConnection& connection);
  void releaseLocked(std::size_t bytes);
  std::unique_ptr<StreamConnection> forgetLocked(ConnectionID id);
  template <class Fill>
  bool queueOutput(ConnectionID id, const Fill& fill);
  void retireLocked(StreamConnection& connection, int how);
  void countDownLocked(StreamConnection& connection);
  void updateInterestLocked(StreamConnection& connection);
  void updateListenerLocked();

  ListenerLoop& loop_;
  const Limits limits_;
  const ConnectionMoves moves_;
  const ConnectionDeadlines deadlines_;
  const std::shared_ptr<ReplyBudget> budget_;

  mutable std::mutex mutex_;
  std::map<ConnectionID, std::unique_ptr<StreamConnection>> connections_;  // ascending ids: oldest first
  ConnectionID nextID_;
  std::atomic<long> active_{0};
  int listenFD_ = -1;
  bool acceptBackingOff_ = false;  // accept failed for lack of resources
  ListenerClock::time_point acceptResumesAt_;
  bool acceptFull_ = false;  // at the cap with nobody to evict
  std::vector<ConnectionID> resumes_;
  ConnectionID flushesHeldFor_ = 0;           // see beginRefusing
  std::vector<ConnectionID> answeredChecks_;  // for closeAnswered()
  std::vector<ConnectionID> ended_;
  std::list<std::shared_ptr<DispatchedRequest>> parked_;  // in their turn (see unparkLocked)
  std::vector<std::shared_ptr<DispatchedRequest>> unparked_;
  std::atomic<bool> unparkDue_{false};  // another listener freed budget
  std::size_t budgetWatch_ = 0;
  bool waitsForBudget_ = false;  // told to the budget
  std::atomic<bool> trimDue_{false};
  bool draining_ = false;
  // What every connection holds (see ledger()), and whether it has passed maxHeldInputBytes (until
  // it falls below three quarters of it again).
  Holdings ledger_;
  bool heldFull_ = false;
  // Past the held bound: the connection read in its turn (0: none), and those waiting for theirs,
  // in the order they came to wait (some may have left the table, or no longer need a turn, by the
  // time theirs comes).
  ConnectionID heldTurn_ = 0;
  std::deque<ConnectionID> heldTurns_;
  const std::size_t departedDescriptors_;
  // A peer that has gone kept counting for want of a departed descriptor.
  bool goneWaitForDescriptor_ = false;
  // Requests of peers that have gone let run and not finished (DispatchedRequest::goneShare).
  std::size_t goneRunning_ = 0;
};

}  // namespace quorlin::net
