// The requests and the output of the connection table: what each connection has in flight and
// owes its peer, and the reply budget that keeps all of it bounded.

#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <utility>

#include "QuorlinAgent/net/ConnectionTable.h"

namespace quorlin::net {
namespace {

// The request the calling thread runs, between beginRun and finishRequest: what it queues on its
// own connection is its reply.
thread_local const ConnectionTable* tRunningTable = nullptr;
thread_local DispatchedRequest* tRunning = nullptr;

}  // namespace

// ---- output ----

template <class Fill>
bool ConnectionTable::queueOutput(ConnectionID id, const Fill& fill) {
  bool retired = false;
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    StreamConnection& connection = *found->second;
    if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering) return false;
    std::size_t before = connection.output.unsentBytes();
    std::size_t countedBefore = connection.output.countedBytes();
    fill(connection);
    std::size_t added = connection.output.unsentBytes() - before;
    budget_->hold(connection.output.countedBytes() - countedBefore);
    if (before == 0 && added > 0) connection.untakenSince = ListenerClock::now();
    // The reply is held on its own from now on: what was set aside while it was built goes.
    if (tRunningTable == this && tRunning && tRunning->connection == id) {
      tRunning->replied += added;
      releasedLocked(budget_->unreserve(tRunning->reservation));
    }
    // A peer that has gone takes nothing: the reply counts as made (its kind learns its size), and
    // goes at once.
    if (connection.peerGone) releaseLocked(connection.output.clear());
    if (connection.id != flushesHeldFor_) flushLocked(connection);
    else recountLocked(connection);
    retired = connection.state == ConnectionState::lingering;
  }
  // A lingering connection has a deadline the loop must learn about, and has stopped counting.
  if (retired) loop_.wake();
  return true;
}

bool ConnectionTable::queue(ConnectionID id, bool closeAfterSend, std::string&& bytes) {
  return queueOutput(id, [&](StreamConnection& connection) {
    connection.output.append(std::move(bytes));
    if (closeAfterSend) ConnectionMoves::finalReply(connection, ListenerClock::now());
  });
}

bool ConnectionTable::queueFile(ConnectionID id, std::string head, platform::FileDescriptor file,
                                std::uint64_t length) {
  return queueOutput(id, [&](StreamConnection& connection) {
    connection.output.append(std::move(head));
    connection.output.appendFile(std::move(file), length);
    ConnectionMoves::finalReply(connection, ListenerClock::now());
  });
}

void ConnectionTable::flushLocked(StreamConnection& connection) {
  std::size_t before = connection.output.countedBytes();
  std::size_t written = 0;
  OutputQueue::Flush flush = connection.output.flush(connection.fd.get(), written);
  connection.handedBytes += written;
  if (written > 0) {
    connection.lastActivity = connection.untakenSince = ListenerClock::now();
    // A peer that takes its replies again has what is left of them counted again.
    if (!connection.output.inBudget()) {
      connection.output.setInBudget(true);
      before = connection.output.countedBytes();
      budget_->hold(before);
    }
  }
  releaseLocked(before - connection.output.countedBytes());
  // The peer can no longer receive, or a file body ended early: the reply cannot be finished,
  // and the peer must see it cut short. What a peer that went sent before still runs, unanswered.
  if (flush == OutputQueue::Flush::failed && !peerGoneLocked(connection, nullptr)) retireLocked(connection, SHUT_RDWR);
  if (flush == OutputQueue::Flush::done && connection.state == ConnectionState::closing)
    retireLocked(connection, moves_.shutsBothWays(connection) ? SHUT_RDWR : SHUT_WR);
  resumeOnceDrainedLocked(connection);
  updateInterestLocked(connection);
}

void ConnectionTable::releaseLocked(std::size_t bytes) {
  if (bytes > 0) releasedLocked(budget_->release(bytes));
}

// Budget was freed: requests parked for it may run now, on this listener and the others.
void ConnectionTable::releasedLocked(bool trimDue) {
  if (trimDue && !trimDue_.exchange(true)) loop_.wake();
  if (!parked_.empty()) unparkLocked();
}

// ---- requests ----

std::shared_ptr<DispatchedRequest> ConnectionTable::startRequest(ConnectionID id, std::uint64_t key,
                                                                 std::function<void()> work, CutReply cut,
                                                                 std::string kind, RequestEffect effect,
                                                                 std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return nullptr;
  StreamConnection& connection = *found->second;
  if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering ||
      connection.delivering)
    return nullptr;
  if (!moves_.takesRequest(connection)) {
    connection.requests.refuse();
    return nullptr;
  }
  auto request = std::make_shared<DispatchedRequest>();
  request->connection = id;
  request->key = key;
  request->work = std::move(work);
  request->cut = std::move(cut);
  request->kind = std::move(kind);
  request->effect = effect;
  request->bytes = bytes;
  connection.requests.add(request);
  updateInterestLocked(connection);
  return request;
}

ConnectionTable::Start ConnectionTable::beginRun(const std::shared_ptr<DispatchedRequest>& request) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(request->connection);
  // Nobody takes its reply any more; its work is still done, as the peer asked (unless it
  // cancelled it), but for a request that changes nothing: its answer is all it makes.
  if (found == connections_.end()) {
    if (!request->cancelled && !ConnectionMoves::unwanted(nullptr, *request)) return Start::run;
    request->cancelled = true;
    request->answered.store(true);
    return Start::cancelled;
  }
  StreamConnection& connection = *found->second;
  if (ConnectionMoves::unwanted(&connection, *request)) {
    giveUpLocked(connection, *request);
    releasedLocked(budget_->giveBack(request->kind, request->reservation));
    return Start::cancelled;
  }
  switch (connection.requests.begin(request->key, [&] { return mayRunLocked(connection, *request); })) {
    case RequestBook::Begin::run:
      tRunningTable = this;
      tRunning = request.get();
      sendBehindLocked({connection.id});
      // What it held of what its peer sent is the work's now.
      updateInterestLocked(connection);
      return Start::run;
    case RequestBook::Begin::park:
      parkLocked(request);
      return Start::parked;
    case RequestBook::Begin::skip:
      // Cancelled before it ran: it may have been let run already.
      releasedLocked(budget_->giveBack(request->kind, request->reservation));
      break;
  }
  return Start::cancelled;
}

ConnectionTable::Cancelled ConnectionTable::cancel(ConnectionID id, RequestKey key) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return {};
  auto request = found->second->requests.find(key);
  if (!request || request->cancelled) return {};
  bool parked = giveUpLocked(*found->second, *request);
  return {std::move(request), parked};
}

// Its peer gave up on the request: it expects no answer now, so neither its work nor a stop's cut
// sends one, and one not running leaves the book, never to run (a worker that takes it up skips
// it). Whether it was parked: no worker holds it, and the caller finishes it.
bool ConnectionTable::giveUpLocked(StreamConnection& connection, DispatchedRequest& request) {
  bool parked = connection.requests.state(request.key) == RequestBook::State::parked;
  request.cancelled = true;
  request.answered.store(true);
  connection.requests.cancel(request.key);
  recountLocked(connection);
  return parked;
}

bool ConnectionTable::hungUp(StreamConnection& connection, std::vector<std::shared_ptr<DispatchedRequest>>& parked) {
  loopOnly();
  std::lock_guard lock(mutex_);
  if (!peerGoneLocked(connection, &parked)) return false;
  // From now on it is read only as its lines run.
  updateInterestLocked(connection);
  return true;
}

// Its peer has gone (it hung up, its stream ended in an error, or its output failed): its replies
// go, and its requests that would only answer it and have not started never do; those that were
// parked go into `parked` for the caller to finish (without one, they are let go as they are
// handed out). Once its stream is over too it stops counting. False for a connection no longer
// reading, which ends as any connection whose peer is gone.
bool ConnectionTable::peerGoneLocked(StreamConnection& connection,
                                     std::vector<std::shared_ptr<DispatchedRequest>>* parked) {
  // Once is enough: epoll reports the hang-up of such a peer at every read of its socket, and
  // what went, went at the first report (requests that come to start later are let go then).
  if (connection.peerGone) return connection.state == ConnectionState::reading;
  if (!ConnectionMoves::peerGone(connection)) return false;
  releaseLocked(connection.output.clear());
  // Lines refused whose refusals had not reached its socket were never answered: they run with
  // the rest, handed to the protocol again.
  if (!connection.refused.empty()) connection.requests.refuse();
  // Lines that waited for their peer to take its replies (or the refusals of them) wait for it no
  // longer.
  resumeOnceDrainedLocked(connection);
  if (parked) {
    for (auto& request : connection.requests.all())
      if (ConnectionMoves::unwanted(&connection, *request) && giveUpLocked(connection, *request))
        parked->push_back(request);
    // No longer waiting for the budget: another listener's release need not wake this one for them.
    ConnectionID id = connection.id;
    std::erase_if(parked_, [id](const auto& request) { return request->connection == id && request->cancelled; });
    waitsForBudgetLocked();
  }
  goneStopsCountingLocked(connection);
  return true;
}

bool ConnectionTable::finishRequest(const std::shared_ptr<DispatchedRequest>& request) {
  // What the cut reply holds is let go off the lock, which its captures' owners may want.
  CutReply cut;
  std::lock_guard lock(mutex_);
  if (tRunning == request.get()) {
    tRunningTable = nullptr;
    tRunning = nullptr;
  }
  cut = std::move(request->cut);
  if (std::exchange(request->goneShare, false)) --goneRunning_;
  auto found = connections_.find(request->connection);
  if (found != connections_.end()) found->second->requests.finish(request->key);
  // Its reckoned reply is out of the budget, and its kind knows its size: parked requests may
  // fit now. One its peer cancelled tells nothing of its kind.
  releasedLocked(request->cancelled ? budget_->giveBack(request->kind, request->reservation)
                                    : budget_->settle(request->kind, request->reservation, request->replied));
  bool wakeLoop = !unparked_.empty();
  if (found == connections_.end()) return wakeLoop;
  StreamConnection& connection = *found->second;
  // A peer that takes none of its replies gets no more answered until it does (the flush that
  // brings it below the bound resumes it).
  if (connection.requests.resumeOwed(!backedUpLocked(connection))) {
    resumes_.push_back(connection.id);
    wakeLoop = true;
  } else if (ConnectionMoves::endsOnceAnswered(connection)) {
    // Nothing is owed in the book, but the loop's thread may hold lines of this connection just
    // read from its socket, or be handing them to the protocol: closed now, their answers would
    // be refused and the bytes dropped. The loop closes it in its round, once they are answered.
    answeredChecks_.push_back(connection.id);
    wakeLoop = true;
  } else if (connection.inFlight() == 0 && connection.state == ConnectionState::reading) {
    // Its deadlines count again from now on, and it may now make room at the cap; the loop may
    // be sleeping without a deadline.
    wakeLoop = wakeLoop || deadlines_.givenUpAt(connection).has_value() || acceptFull_;
  } else if (draining_) {
    // A stopping listener closes the connections that have nothing more coming.
    wakeLoop = true;
  }
  updateInterestLocked(connection);
  return wakeLoop;
}

std::vector<std::shared_ptr<DispatchedRequest>> ConnectionTable::takeUnparked() {
  loopOnly();
  std::lock_guard lock(mutex_);
  // Another listener sharing the budget freed some of it.
  if (unparkDue_.exchange(false) && !parked_.empty()) unparkLocked();
  return std::exchange(unparked_, {});
}

std::vector<ConnectionID> ConnectionTable::takeResumes() {
  loopOnly();
  std::lock_guard lock(mutex_);
  return std::exchange(resumes_, {});
}

bool ConnectionTable::resumeBegins(ConnectionID id) {
  loopOnly();
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  found->second->requests.resumeBegins();
  return found->second->state == ConnectionState::reading;
}

void ConnectionTable::resumeEnds(ConnectionID id) {
  loopOnly();
  // The protocol may have closed it, dispatched more, or left nothing for a peer that is done.
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  closeIfDrainedLocked(*found->second);
  updateInterestLocked(*found->second);
}

// ---- under the lock ----

bool ConnectionTable::backedUpLocked(const StreamConnection& connection) const { return moves_.backedUp(connection); }

// A connection's own bound counts the replies being built for it as the budget does (each at
// twice its kind's reckoning), not only those queued: one whose peer pipelines large requests
// gets one built at a time beyond its bound while others wait with nothing, rather than as many
// as the budget has room for while other connections get none. A connection that holds nothing
// may have one of any size.
bool ConnectionTable::roomForReplyLocked(const StreamConnection& connection, const DispatchedRequest& request) const {
  std::size_t holds = holdsLocked(connection);
  if (holds == 0) return true;
  std::size_t reckoned = budget_->replyEstimate(request.kind).value_or(0) * ReplyBudget::kBuildFactor;
  return holds + reckoned <= limits_.maxUnsentBytes;
}

std::size_t ConnectionTable::holdsLocked(const StreamConnection& connection) const {
  return connection.output.unsentBytes() + connection.requests.reserved();
}

// Whether a request waits for its turn on a connection that holds nothing, which then comes
// before any connection has more built beyond its bound.
bool ConnectionTable::emptyHandedWaitLocked() const {
  return std::any_of(parked_.begin(), parked_.end(), [&](const auto& request) {
    auto found = connections_.find(request->connection);
    return found != connections_.end() && holdsLocked(*found->second) == 0;
  });
}

// A reply is only known once made, so a request is let run while what its kind is reckoned to
// add fits the budget (see ReplyBudget) and its connection's bound: those that do not wait, off
// the workers, rather than piling up. A gone peer's wait too, but for one at a time: they were
// handed to the workers while it was there, and would hold up every peer that came after it.
bool ConnectionTable::mayRunLocked(const StreamConnection& connection, DispatchedRequest& request) {
  if (!mayStartLocked(connection) || !roomForReplyLocked(connection, request) ||
      !budget_->admit(request.kind, request.reservation))
    return false;
  letRunLocked(connection, request);
  return true;
}

// What peers that have gone sent runs on the workers that peers waiting for answers leave: a few
// of their requests at a time, among all of theirs, so that a new peer's call is not queued behind
// one of every peer that wrote and left.
bool ConnectionTable::mayStartLocked(const StreamConnection& connection) const {
  return ConnectionMoves::mayStart(connection) && (!connection.peerGone || goneRunning_ < limits_.maxGonePeersRunning);
}

void ConnectionTable::letRunLocked(const StreamConnection& connection, DispatchedRequest& request) {
  if (!connection.peerGone || request.goneShare) return;
  request.goneShare = true;
  ++goneRunning_;
}

// Behind every request parked before it, but ahead of a later one of its own connection parked
// first (a request the loop's thread kept for itself begins after those it handed to workers).
void ConnectionTable::parkLocked(const std::shared_ptr<DispatchedRequest>& request) {
  auto later = std::find_if(parked_.begin(), parked_.end(), [&](const auto& parked) {
    return parked->connection == request->connection && parked->key > request->key;
  });
  parked_.insert(later, request);
  waitsForBudgetLocked();
}

// Hands back parked requests in their turn, each with its share of the budget taken, while they
// may run. Every event that frees budget or lets a connection take more comes here (a flush, a
// reply queued, a finish, a close, another listener's release), so none is left behind once its
// peers take their replies. A kind that did not fit is not asked again in the same pass.
//
// The turn is the order they were parked in, but a connection one of whose requests is let run
// goes behind the others still waiting, its requests keeping their order: a peer that pipelined
// many large requests early has them built one after another, each as its reply is taken, while
// a peer that came later gets its turn between them rather than after all of them.
//
// Once no connection that holds nothing waits, a connection whose peer has taken every reply
// queued for it may have more built beyond its bound, within the budget itself: a peer that reads
// as its replies come gets its pipelined requests built side by side.
void ConnectionTable::unparkLocked() {
  std::vector<ConnectionID> served;
  unparkPassLocked(false, served);
  if (!parked_.empty() && !emptyHandedWaitLocked()) unparkPassLocked(true, served);
  sendBehindLocked(served);
  waitsForBudgetLocked();
  if (!unparked_.empty()) loop_.wake();
}

void ConnectionTable::unparkPassLocked(bool beyondBound, std::vector<ConnectionID>& served) {
  std::vector<std::string_view> refusedKinds;
  for (auto it = parked_.begin(); it != parked_.end();) {
    const auto& request = *it;
    auto found = connections_.find(request->connection);
    if (found == connections_.end() || found->second->requests.state(request->key) != RequestBook::State::parked) {
      it = parked_.erase(it);
      continue;
    }
    StreamConnection& connection = *found->second;
    bool refused = std::find(refusedKinds.begin(), refusedKinds.end(), request->kind) != refusedKinds.end();
    bool room = beyondBound ? connection.output.unsentBytes() == 0 : roomForReplyLocked(connection, *request);
    if (refused || !room || !mayStartLocked(connection)) {
      ++it;
      continue;
    }
    auto reach = beyondBound ? ReplyBudget::Reach::withinBudget : ReplyBudget::Reach::any;
    if (!budget_->admit(request->kind, request->reservation, reach)) {
      refusedKinds.push_back(request->kind);
      ++it;
      continue;
    }
    letRunLocked(connection, *request);
    unparked_.push_back(connection.requests.unpark(request->key));
    served.push_back(connection.id);
    it = parked_.erase(it);
  }
}

// The parked requests of connections just let run one go behind those of every other, each
// connection's keeping their order.
void ConnectionTable::sendBehindLocked(const std::vector<ConnectionID>& served) {
  if (served.empty()) return;
  std::list<std::shared_ptr<DispatchedRequest>> behind;
  for (auto it = parked_.begin(); it != parked_.end();) {
    auto next = std::next(it);
    if (std::find(served.begin(), served.end(), (*it)->connection) != served.end())
      behind.splice(behind.end(), parked_, it);
    it = next;
  }
  parked_.splice(parked_.end(), behind);
}

void ConnectionTable::giveBackUnparkedLocked() {
  for (auto& request : std::exchange(unparked_, {}))
    releasedLocked(budget_->giveBack(request->kind, request->reservation));
}

// The budget tells this listener when any listener frees some, only while it has requests parked.
void ConnectionTable::waitsForBudgetLocked() {
  if (waitsForBudget_ == !parked_.empty()) return;
  waitsForBudget_ = !parked_.empty();
  budget_->waiting(waitsForBudget_ ? +1 : -1);
}

// While requests wait for the budget, the replies of a peer that has taken nothing of them for
// long stop counting against it: they stay queued under their connection's own bound, and the
// requests of peers that read run. They count again once their peer takes some.
void ConnectionTable::excuseUnreadLocked(ListenerClock::time_point now) {
  if (!budget_->someoneWaits()) return;
  for (auto& [id, connection] : connections_) {
    auto at = deadlines_.leavesBudgetAt(*connection);
    if (!at || now < *at) continue;
    std::size_t counted = connection->output.countedBytes();
    connection->output.setInBudget(false);
    releaseLocked(counted);
  }
}

// The peer took enough of its replies: the requests that wait in its input are handed out again.
// A flush runs on any thread, so the loop is woken for them.
void ConnectionTable::resumeOnceDrainedLocked(StreamConnection& connection) {
  if (!moves_.resumeOwed(connection)) return;
  resumes_.push_back(connection.id);
  loop_.wake();
}

}  // namespace quorlin::net
