#include "QuorlinAgent/net/ConnectionTable.h"

#include <sys/socket.h>

#include <utility>

namespace quorlin::net {

ConnectionTable::ConnectionTable(ListenerLoop& loop, Limits limits, ConnectionDeadlines deadlines,
                                 std::shared_ptr<ReplyBudget> budget)
    : loop_(loop),
      limits_(limits),
      deadlines_(deadlines),
      budget_(budget ? std::move(budget) : std::make_shared<ReplyBudget>()),
      nextID_(kFirstConnectionID) {
  budgetWatch_ = budget_->watch([this] {
    if (!unparkDue_.exchange(true)) loop_.wake();
  });
}

ConnectionTable::~ConnectionTable() {
  budget_->unwatch(budgetWatch_);
  if (waitsForBudget_) budget_->waiting(-1);
}

// Bytes the peer sent that the loop has not read yet.
bool ConnectionTable::inputWaiting(const StreamConnection& connection) {
  char byte;
  return ::recv(connection.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A connection the listener ends from its side stops taking input before it closes: what its peer
// sent before stays in the socket's queue, to be read and answered first, and the peer's sends
// from then on fail (a Unix socket's sender gets EPIPE), so that it sends them again elsewhere.
// Checked and closed without the shut, bytes arriving in between would be taken and dropped
// unread. Whether such bytes wait.
bool ConnectionTable::shutInput(const StreamConnection& connection) {
  ::shutdown(connection.fd.get(), SHUT_RD);
  return inputWaiting(connection);
}

// ---- admission ----

void ConnectionTable::watchListener(int fd) {
  std::lock_guard lock(mutex_);
  listenFD_ = fd;
}

ConnectionTable::Room ConnectionTable::room(ListenerClock::time_point now, ConnectionID& evictee) {
  std::lock_guard lock(mutex_);
  if (active_.load() < static_cast<long>(limits_.maxConnections)) return Room::free;
  // The one that may make room soonest: the head held back longest, the connection idle longest.
  std::optional<ListenerClock::time_point> soonest;
  for (auto& [id, connection] : connections_) {
    // One that gave way already makes no more room.
    if (!connection->counted) continue;
    auto from = deadlines_.evictableFrom(*connection);
    if (from && *from <= now && (!soonest || *from < *soonest)) {
      soonest = from;
      evictee = id;
    }
  }
  if (soonest) return Room::evict;
  acceptFull_ = true;
  updateListenerLocked();
  return Room::full;
}

void ConnectionTable::backOff(ListenerClock::time_point until) {
  std::lock_guard lock(mutex_);
  acceptBackingOff_ = true;
  acceptResumesAt_ = until;
  updateListenerLocked();
}

// ---- connections ----

ConnectionID ConnectionTable::admit(platform::FileDescriptor fd, ListenerClock::time_point now) {
  std::lock_guard lock(mutex_);
  auto connection = std::make_unique<StreamConnection>();
  connection->id = nextID_++;
  connection->acceptedAt = connection->lastActivity = now;
  if (!loop_.add(fd.get(), connection->id, EPOLLIN)) return 0;
  connection->fd = std::move(fd);
  ++active_;
  ConnectionID id = connection->id;
  connections_.emplace(id, std::move(connection));
  return id;
}

StreamConnection* ConnectionTable::find(ConnectionID id) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second.get();
}

std::optional<bool> ConnectionTable::ready(ConnectionID id, bool writable) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return std::nullopt;
  if (writable) flushLocked(*found->second);
  return wantsInputLocked(*found->second);
}

bool ConnectionTable::inputEnded(StreamConnection& connection) {
  std::lock_guard lock(mutex_);
  // A peer that shut its side after its requests still reads their replies: those still to come
  // and those queued already, which a close would drop unsent.
  bool owed =
      connection.state == ConnectionState::closing ||
      (connection.state == ConnectionState::reading && (connection.requestsOutstanding() || connection.writing()));
  if (!owed) return false;
  connection.inputEnded = true;
  // With nothing more to run, it closes once what is queued is out.
  closeIfDrainedLocked(connection);
  updateInterestLocked(connection);
  return true;
}

bool ConnectionTable::noteRead(StreamConnection& connection, std::size_t count, ListenerClock::time_point now) {
  std::lock_guard lock(mutex_);
  // Past its final reply a connection's input is read only so that the peer, blocked on sending
  // it, gets to read that reply.
  if (connection.state != ConnectionState::reading) return false;
  connection.lastActivity = now;
  if (connection.bodySince) connection.bodyBytes += count;
  return true;
}

void ConnectionTable::apply(StreamConnection& connection, ReadOutcome outcome, ListenerClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (outcome != ReadOutcome::keepReading && connection.sendingHead) {
    connection.sendingHead = false;
    if (outcome == ReadOutcome::readBody) connection.bodySince = now;
  }
  // A final send from inside the protocol may already have moved the connection on.
  if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering ||
      outcome == ReadOutcome::stopReading) {
    connection.input.clear();
    connection.input.shrink_to_fit();
  }
  if (outcome == ReadOutcome::stopReading && connection.state == ConnectionState::reading) {
    connection.state = ConnectionState::paused;
    updateInterestLocked(connection);
  }
}

std::vector<std::shared_ptr<DispatchedRequest>> ConnectionTable::peerLeft(ConnectionID id, bool& closeNow) {
  std::vector<std::shared_ptr<DispatchedRequest>> parked;
  closeNow = false;
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return parked;
  StreamConnection& connection = *found->second;
  if (!limits_.peerLeavingCancels || connection.state != ConnectionState::paused || connection.peerLeft) return parked;
  connection.peerLeft = true;
  for (auto& request : connection.requests.all()) {
    if (connection.requests.state(request->key) == RequestBook::State::running) continue;
    if (giveUpLocked(connection, *request)) parked.push_back(request);
  }
  closeNow = connection.requests.running() == 0;
  updateInterestLocked(connection);
  return parked;
}

void ConnectionTable::limitBody(ConnectionID id, ListenerClock::time_point deadline) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found != connections_.end()) found->second->bodyDeadline = deadline;
}

// Out of the table: it stops counting, its replies leave the budget, epoll forgets it.
std::unique_ptr<StreamConnection> ConnectionTable::forgetLocked(ConnectionID id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return nullptr;
  std::unique_ptr<StreamConnection> connection = std::move(found->second);
  connections_.erase(found);
  // Counted down before the descriptor closes, so a peer that sees the end sees the count fall.
  countDownLocked(*connection);
  loop_.remove(connection->fd.get());
  // Its parked requests go with it, and its replies leave the budget, which other connections'
  // parked requests may take.
  std::erase_if(parked_, [id](const auto& request) { return request->connection == id; });
  waitsForBudgetLocked();
  releaseLocked(connection->output.clear());
  return connection;
}

void ConnectionTable::close(ConnectionID id) {
  std::unique_ptr<StreamConnection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = forgetLocked(id);
  }
  if (connection) ::shutdown(connection->fd.get(), SHUT_RDWR);
}

void ConnectionTable::evict(ConnectionID id) {
  std::unique_ptr<StreamConnection> closing;
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    StreamConnection& connection = *found->second;
    bool answersFirst =
        limits_.answersWhileDraining && connection.state == ConnectionState::reading && shutInput(connection);
    if (!answersFirst) {
      closing = forgetLocked(id);
    } else {
      connection.draining = true;
      countDownLocked(connection);
      updateInterestLocked(connection);
    }
  }
  if (closing) ::shutdown(closing->fd.get(), SHUT_RDWR);
}

void ConnectionTable::closeAll() {
  std::vector<std::unique_ptr<StreamConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    while (!connections_.empty()) closing.push_back(forgetLocked(connections_.begin()->first));
    giveBackUnparkedLocked();
    active_ = 0;
    ended_.clear();
    if (listenFD_ >= 0) loop_.remove(listenFD_);
    listenFD_ = -1;
  }
  // Shut down before closing so that relaying peers see the end of their stream at once.
  for (auto& connection : closing) ::shutdown(connection->fd.get(), SHUT_RDWR);
}

std::vector<ConnectionID> ConnectionTable::takeEnded() {
  std::lock_guard lock(mutex_);
  return std::exchange(ended_, {});
}

void ConnectionTable::expire(ListenerClock::time_point now) {
  std::vector<ConnectionID> expired;
  {
    std::lock_guard lock(mutex_);
    if (acceptBackingOff_ && now >= acceptResumesAt_) {
      acceptBackingOff_ = false;
      updateListenerLocked();
    }
    for (auto& [id, connection] : connections_) {
      auto deadline = deadlines_.givenUpAt(*connection);
      if (deadline && now >= *deadline) expired.push_back(id);
      // A connection that may now make room lets a waiting peer be accepted.
      auto evictable = acceptFull_ ? deadlines_.evictableFrom(*connection) : std::nullopt;
      if (evictable && now >= *evictable) {
        acceptFull_ = false;
        updateListenerLocked();
      }
    }
    excuseUnreadLocked(now);
  }
  for (auto id : expired) close(id);
}

std::optional<ListenerClock::time_point> ConnectionTable::nextDeadline() const {
  std::optional<ListenerClock::time_point> next;
  auto consider = [&](std::optional<ListenerClock::time_point> deadline) {
    if (deadline && (!next || *deadline < *next)) next = deadline;
  };
  std::lock_guard lock(mutex_);
  if (acceptBackingOff_) consider(acceptResumesAt_);
  bool budgetWaited = budget_->someoneWaits();
  for (auto& [id, connection] : connections_) {
    consider(deadlines_.givenUpAt(*connection));
    if (acceptFull_) consider(deadlines_.evictableFrom(*connection));
    if (budgetWaited) consider(deadlines_.leavesBudgetAt(*connection));
  }
  return next;
}

// ---- the drain ----

void ConnectionTable::drain() {
  std::vector<ConnectionID> idle;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    if (listenFD_ >= 0) loop_.remove(listenFD_);
    listenFD_ = -1;
    for (auto& [id, connection] : connections_) {
      // Closing and lingering connections have their final reply under way or out already.
      bool owed = connection->requestsOutstanding() || connection->writing();
      if (connection->draining) {
        closeIfDrainedLocked(*connection);
        updateInterestLocked(*connection);
        continue;
      }
      if (connection->state == ConnectionState::paused && !owed) idle.push_back(id);
      if (connection->state != ConnectionState::reading || connection->inputEnded) continue;
      // One owed nothing ends now, once what its peer had sent is answered.
      if (!owed && !(limits_.answersWhileDraining && shutInput(*connection))) {
        idle.push_back(id);
        continue;
      }
      connection->draining = true;
      // Requests that waited in its input for their turn are the protocol's to answer now.
      if (connection->requests.resumeOwed(true)) resumes_.push_back(id);
      closeIfDrainedLocked(*connection);
      updateInterestLocked(*connection);
    }
  }
  for (auto id : idle) close(id);
}

void ConnectionTable::closeAnswered() {
  std::lock_guard lock(mutex_);
  for (ConnectionID id : std::exchange(answeredChecks_, {})) {
    auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    closeIfDrainedLocked(*found->second);
    updateInterestLocked(*found->second);
  }
}

bool ConnectionTable::empty() const {
  std::lock_guard lock(mutex_);
  return connections_.empty();
}

std::size_t ConnectionTable::cutAll() {
  std::size_t running = 0;
  struct Cut {
    CutReply reply;
    std::shared_ptr<DispatchedRequest> request;
  };
  std::vector<std::pair<ConnectionID, std::vector<Cut>>> owed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
      auto& cuts = owed.emplace_back(id, std::vector<Cut>()).second;
      if (connection->state == ConnectionState::lingering) continue;
      running += connection->inFlight();
      if (connection->inFlight() == 0 && connection->writing()) ++running;
      for (auto& request : connection->requests.all()) cuts.push_back({request->cut, request});
    }
  }
  // Each request still in flight stores nothing more, then gets its word before its connection
  // closes; a peer that has stopped reading may not take it, which the close then ends.
  for (auto& [id, cuts] : owed) {
    for (auto& cut : cuts) {
      bool stored = cut.request->commits->close();
      // Answered by its work already, or cancelled by its peer: nothing more is owed.
      if (cut.request->answered.exchange(true) || !cut.reply) continue;
      std::string reply;
      try {
        reply = cut.reply(stored);
      } catch (...) {
        continue;
      }
      if (!reply.empty()) queue(id, false, std::move(reply));
    }
    close(id);
  }
  return running;
}

// ---- under the lock ----

bool ConnectionTable::wantsInputLocked(const StreamConnection& connection) const {
  switch (connection.state) {
    // A connection with its full share of requests in flight, or with more replies waiting for
    // its peer than the bound, is not read: its peer waits, rather than the agent queueing
    // whatever it pipelines or holding whatever it leaves unread. A draining one dispatches
    // nothing, so its share does not hold it back.
    case ConnectionState::reading:
      return !connection.inputEnded && !connection.requests.resumePending() && !backedUpLocked(connection) &&
             (connection.draining || connection.inFlight() < limits_.maxRequestsInFlight);
    case ConnectionState::lingering:
      return true;
    case ConnectionState::closing:
      return !connection.inputEnded;
    case ConnectionState::paused:
      return false;
  }
  return false;
}

// A connection being ended (its input ended, or drained) that its book owes nothing more.
bool ConnectionTable::endsOnceAnsweredLocked(const StreamConnection& connection) const {
  return connection.state == ConnectionState::reading && (connection.inputEnded || connection.draining) &&
         !connection.requestsOutstanding();
}

// A peer that ended its input, or a connection of a stopping listener, gets the replies to what
// it sent, then the end of the stream. True when the connection moved on to closing. The loop's
// thread only, between reads: every line it read has been handed to the protocol, and those it
// could not take yet are marked in the book.
bool ConnectionTable::closeIfDrainedLocked(StreamConnection& connection) {
  if (!endsOnceAnsweredLocked(connection)) return false;
  // What the peer sent meanwhile is read and answered first; from now on it can send nothing.
  if (connection.draining && limits_.answersWhileDraining && shutInput(connection)) return false;
  connection.state = ConnectionState::closing;
  connection.lastActivity = ListenerClock::now();
  flushLocked(connection);
  return true;
}

void ConnectionTable::retireLocked(StreamConnection& connection, int how) {
  if (connection.state == ConnectionState::lingering) return;
  connection.state = ConnectionState::lingering;
  connection.lingerSince = ListenerClock::now();
  countDownLocked(connection);
  ::shutdown(connection.fd.get(), how);
}

// A connection stops counting: a peer waiting in the backlog may come in.
void ConnectionTable::countDownLocked(StreamConnection& connection) {
  if (!connection.counted) return;
  connection.counted = false;
  --active_;
  if (limits_.recordsEnded) ended_.push_back(connection.id);
  if (acceptFull_) {
    acceptFull_ = false;
    updateListenerLocked();
  }
}

void ConnectionTable::updateInterestLocked(StreamConnection& connection) {
  std::uint32_t wanted = wantsInputLocked(connection) ? std::uint32_t(EPOLLIN) : 0u;
  if (connection.writing()) wanted |= EPOLLOUT;
  // A peer that leaves before its reply comes is noticed, so that what it asked for and no longer
  // waits for is not run.
  if (limits_.peerLeavingCancels && connection.state == ConnectionState::paused && !connection.peerLeft &&
      connection.inFlight() > 0)
    wanted |= EPOLLRDHUP;
  if (wanted == connection.interest) return;
  if (loop_.modify(connection.fd.get(), connection.id, wanted)) connection.interest = wanted;
}

void ConnectionTable::updateListenerLocked() {
  if (listenFD_ < 0) return;
  loop_.modify(listenFD_, kListenerKey, acceptBackingOff_ || acceptFull_ ? 0u : std::uint32_t(EPOLLIN));
}

}  // namespace quorlin::net
