// The requests and the output of the connection table: what each connection has in flight and
// owes its peer, and the reply budget that keeps all of it bounded.

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "QuorlinAgent/net/ConnectionTable.h"

namespace quorlin::net {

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
    fill(connection);
    std::size_t added = connection.output.unsentBytes() - before;
    budget_->hold(added);
    if (added > 0) budget_->noteReply(added);
    flushLocked(connection);
    retired = connection.state == ConnectionState::lingering;
  }
  // A lingering connection has a deadline the loop must learn about, and has stopped counting.
  if (retired) loop_.wake();
  return true;
}

bool ConnectionTable::queue(ConnectionID id, bool closeAfterSend, std::string&& bytes) {
  return queueOutput(id, [&](StreamConnection& connection) {
    connection.output.append(std::move(bytes));
    if (closeAfterSend) {
      connection.state = ConnectionState::closing;
      connection.lastActivity = ListenerClock::now();
    }
  });
}

bool ConnectionTable::queueFile(ConnectionID id, std::string head, platform::FileDescriptor file,
                                std::uint64_t length) {
  return queueOutput(id, [&](StreamConnection& connection) {
    connection.output.append(std::move(head));
    connection.output.appendFile(std::move(file), length);
    connection.state = ConnectionState::closing;
    connection.lastActivity = ListenerClock::now();
  });
}

void ConnectionTable::flushLocked(StreamConnection& connection) {
  std::size_t before = connection.output.unsentBytes();
  std::size_t written = 0;
  OutputQueue::Flush flush = connection.output.flush(connection.fd.get(), written);
  if (written > 0) connection.lastActivity = ListenerClock::now();
  releaseLocked(before - connection.output.unsentBytes());
  // The peer can no longer receive, or a file body ended early: the reply cannot be finished,
  // and the peer must see it cut short.
  if (flush == OutputQueue::Flush::failed) retireLocked(connection, SHUT_RDWR);
  // A draining connection of a protocol that answers while draining closes both ways (see
  // StreamListener::Options::answersWhileDraining); any other lingers to drain its input.
  if (flush == OutputQueue::Flush::done && connection.state == ConnectionState::closing)
    retireLocked(connection, connection.draining && limits_.answersWhileDraining ? SHUT_RDWR : SHUT_WR);
  resumeOnceDrainedLocked(connection);
  if (before > connection.output.unsentBytes() && !parkedOn_.empty()) unparkLocked();
  updateInterestLocked(connection);
}

void ConnectionTable::releaseLocked(std::size_t bytes) {
  if (bytes == 0) return;
  if (budget_->release(bytes) && !trimDue_.exchange(true)) loop_.wake();
}

// ---- requests ----

std::shared_ptr<DispatchedRequest> ConnectionTable::startRequest(ConnectionID id, std::uint64_t key,
                                                                 std::function<void()> work, CutReply cut) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return nullptr;
  StreamConnection& connection = *found->second;
  if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering) return nullptr;
  if (connection.inFlight() >= limits_.maxRequestsInFlight || backedUpLocked(connection)) {
    connection.dispatchRefused = true;
    return nullptr;
  }
  auto request = std::make_shared<DispatchedRequest>();
  request->connection = id;
  request->key = key;
  request->work = std::move(work);
  request->cut = std::move(cut);
  connection.requests.emplace(key, request);
  updateInterestLocked(connection);
  return request;
}

ConnectionTable::Start ConnectionTable::beginRun(const std::shared_ptr<DispatchedRequest>& request) {
  std::lock_guard lock(mutex_);
  if (request->cancelled) return Start::cancelled;
  auto found = connections_.find(request->connection);
  // Nobody takes its reply any more; its work is still done, as the peer asked.
  if (found == connections_.end()) return Start::run;
  StreamConnection& connection = *found->second;
  if (!mayRunLocked(connection)) {
    connection.parked.push_back(request->key);
    parkedOn_.insert(connection.id);
    return Start::parked;
  }
  request->running = true;
  request->reservation = budget_->replyEstimate();
  budget_->hold(request->reservation);
  ++connection.running;
  return Start::run;
}

ConnectionTable::Cancelled ConnectionTable::cancel(ConnectionID id, RequestKey key) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return {};
  StreamConnection& connection = *found->second;
  auto request = connection.requests.find(key);
  if (request == connection.requests.end() || request->second->cancelled) return {};
  request->second->cancelled = true;
  // Its peer expects no answer now: neither its work nor a stop's cut sends one.
  request->second->answered.store(true);
  auto parked = std::find(connection.parked.begin(), connection.parked.end(), key);
  bool wasParked = parked != connection.parked.end();
  if (wasParked) connection.parked.erase(parked);
  return {request->second, wasParked};
}

bool ConnectionTable::finishRequest(const std::shared_ptr<DispatchedRequest>& request) {
  // What the cut reply holds is let go off the lock, which its captures' owners may want.
  CutReply cut;
  std::lock_guard lock(mutex_);
  cut = std::move(request->cut);
  releaseLocked(std::exchange(request->reservation, 0));
  auto found = connections_.find(request->connection);
  if (found != connections_.end()) {
    found->second->requests.erase(request->key);
    if (request->running) --found->second->running;
  }
  // Its reckoned reply is out of the budget: parked requests may fit now.
  bool wakeLoop = false;
  if (!parkedOn_.empty()) {
    unparkLocked();
    wakeLoop = !unparked_.empty();
  }
  if (found == connections_.end()) return wakeLoop;
  StreamConnection& connection = *found->second;
  // A peer that takes none of its replies gets no more answered until it does (the flush that
  // brings it below the bound resumes it).
  if (connection.dispatchRefused && !backedUpLocked(connection)) {
    connection.dispatchRefused = false;
    connection.resumePending = true;
    resumes_.push_back(connection.id);
    wakeLoop = true;
  } else if (closeIfDrainedLocked(connection)) {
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
  std::lock_guard lock(mutex_);
  return std::exchange(unparked_, {});
}

std::vector<ConnectionID> ConnectionTable::takeResumes() {
  std::lock_guard lock(mutex_);
  return std::exchange(resumes_, {});
}

bool ConnectionTable::resumeBegins(ConnectionID id) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  found->second->resumePending = false;
  return found->second->state == ConnectionState::reading;
}

void ConnectionTable::resumeEnds(ConnectionID id) {
  // The protocol may have closed it, dispatched more, or left nothing for a peer that is done.
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  closeIfDrainedLocked(*found->second);
  updateInterestLocked(*found->second);
}

// ---- under the lock ----

bool ConnectionTable::backedUpLocked(const StreamConnection& connection) const {
  return connection.output.unsentBytes() > limits_.maxUnsentBytes;
}

// A reply is only known once made, so a request is let run while what it is reckoned to add fits
// the budget: replies its peers have not taken then keep further work waiting, not piling up.
// A connection that holds nothing may always run one, so every peer that reads gets its answers.
bool ConnectionTable::mayRunLocked(const StreamConnection& connection) const {
  if (backedUpLocked(connection)) return false;
  if (connection.running == 0 && connection.output.unsentBytes() == 0) return true;
  return budget_->fits(budget_->replyEstimate());
}

// Hands back parked requests, oldest first on each connection, while they may run; beginRun
// reckons each again when it comes to run.
void ConnectionTable::unparkLocked() {
  for (auto it = parkedOn_.begin(); it != parkedOn_.end();) {
    auto found = connections_.find(*it);
    if (found == connections_.end()) {
      it = parkedOn_.erase(it);
      continue;
    }
    StreamConnection& connection = *found->second;
    if (!connection.parked.empty() && mayRunLocked(connection)) {
      auto request = connection.requests.find(connection.parked.front());
      connection.parked.pop_front();
      if (request != connection.requests.end()) unparked_.push_back(request->second);
    }
    it = connection.parked.empty() ? parkedOn_.erase(it) : std::next(it);
  }
  if (!unparked_.empty()) loop_.wake();
}

// The peer took enough of its replies: the requests that wait in its input are handed out again.
// A flush runs on any thread, so the loop is woken for them.
void ConnectionTable::resumeOnceDrainedLocked(StreamConnection& connection) {
  if (!connection.dispatchRefused || backedUpLocked(connection) ||
      connection.inFlight() >= limits_.maxRequestsInFlight || connection.state != ConnectionState::reading)
    return;
  connection.dispatchRefused = false;
  connection.resumePending = true;
  resumes_.push_back(connection.id);
  loop_.wake();
}

}  // namespace quorlin::net
