#include "QuorlinAgent/net/ConnectionTable.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "QuorlinAgent/net/PeerUnread.h"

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

void ConnectionTable::loopOnly() const { assert(loop_.holdsLoop()); }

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
  loopOnly();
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
  loopOnly();
  std::lock_guard lock(mutex_);
  acceptBackingOff_ = true;
  acceptResumesAt_ = until;
  updateListenerLocked();
}

// ---- connections ----

ConnectionID ConnectionTable::admit(platform::FileDescriptor fd, ListenerClock::time_point now) {
  loopOnly();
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
  loopOnly();
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second.get();
}

std::optional<bool> ConnectionTable::ready(ConnectionID id, bool writable) {
  loopOnly();
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return std::nullopt;
  if (writable) flushLocked(*found->second);
  return wantsInputLocked(*found->second);
}

bool ConnectionTable::inputEnded(StreamConnection& connection) {
  loopOnly();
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
  loopOnly();
  std::lock_guard lock(mutex_);
  // Past its final reply a connection's input is read only so that the peer, blocked on sending
  // it, gets to read that reply.
  if (connection.state != ConnectionState::reading) return false;
  connection.lastActivity = now;
  connection.inputHeld += count;
  if (connection.bodySince) connection.bodyBytes += count;
  return true;
}

bool ConnectionTable::apply(StreamConnection& connection, ReadOutcome outcome, ListenerClock::time_point now) {
  loopOnly();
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
  connection.inputHeld = connection.input.size();
  if (outcome == ReadOutcome::stopReading && connection.state == ConnectionState::reading) {
    connection.state = ConnectionState::paused;
    updateInterestLocked(connection);
  }
  return connection.requests.refused();
}

bool ConnectionTable::refusesLineByLine(const StreamConnection& connection, bool stopping) const {
  loopOnly();
  if (!stopping || !limits_.answersWhileDraining) return false;
  std::lock_guard lock(mutex_);
  return connection.state == ConnectionState::reading;
}

bool ConnectionTable::roomForRefusal(StreamConnection& connection) {
  loopOnly();
  std::lock_guard lock(mutex_);
  if (!backedUpLocked(connection)) return true;
  connection.requests.refuse();
  return false;
}

std::vector<std::shared_ptr<DispatchedRequest>> ConnectionTable::peerLeft(ConnectionID id, bool& closeNow) {
  loopOnly();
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
  loopOnly();
  std::unique_ptr<StreamConnection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = forgetLocked(id);
  }
  if (connection) ::shutdown(connection->fd.get(), SHUT_RDWR);
}

void ConnectionTable::evict(ConnectionID id) {
  loopOnly();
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
  loopOnly();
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
  loopOnly();
  std::lock_guard lock(mutex_);
  return std::exchange(ended_, {});
}

void ConnectionTable::expire(ListenerClock::time_point now) {
  loopOnly();
  std::vector<ConnectionID> expired;
  {
    std::lock_guard lock(mutex_);
    if (acceptBackingOff_ && now >= acceptResumesAt_) {
      acceptBackingOff_ = false;
      updateListenerLocked();
    }
    for (auto& [id, connection] : connections_) {
      auto look = deadlines_.takenLookAt(*connection);
      if (look && now >= *look) lookAtTakenLocked(*connection, now);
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
  loopOnly();
  std::optional<ListenerClock::time_point> next;
  auto consider = [&](std::optional<ListenerClock::time_point> deadline) {
    if (deadline && (!next || *deadline < *next)) next = deadline;
  };
  std::lock_guard lock(mutex_);
  if (acceptBackingOff_) consider(acceptResumesAt_);
  bool budgetWaited = budget_->someoneWaits();
  for (auto& [id, connection] : connections_) {
    consider(deadlines_.givenUpAt(*connection));
    consider(deadlines_.takenLookAt(*connection));
    if (acceptFull_) consider(deadlines_.evictableFrom(*connection));
    if (budgetWaited) consider(deadlines_.leavesBudgetAt(*connection));
  }
  return next;
}

// ---- the drain ----

void ConnectionTable::drain() {
  loopOnly();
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
  loopOnly();
  std::lock_guard lock(mutex_);
  for (ConnectionID id : std::exchange(answeredChecks_, {})) {
    auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    closeIfDrainedLocked(*found->second);
    updateInterestLocked(*found->second);
  }
}

bool ConnectionTable::empty() const {
  loopOnly();
  std::lock_guard lock(mutex_);
  return connections_.empty();
}

ConnectionTable::Cut ConnectionTable::cut() {
  loopOnly();
  Cut result;
  struct Owed {
    ConnectionID id;
    std::vector<std::pair<CutReply, std::shared_ptr<DispatchedRequest>>> requests;
  };
  std::vector<Owed> owed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
      if (connection->state == ConnectionState::lingering) continue;
      result.running += connection->inFlight();
      if (connection->inFlight() == 0 && connection->writing()) ++result.running;
      auto& cuts = owed.emplace_back(Owed{id, {}}).requests;
      // Out of the book, whatever their state: the connection waits for none of them any more.
      // One not started never will (a worker that takes it up skips it); one running is told
      // nothing, and finishes unanswered.
      for (auto& request : connection->requests.all()) {
        auto state = connection->requests.state(request->key);
        if (state != RequestBook::State::running) request->cancelled = true;
        if (state == RequestBook::State::parked) result.parked.push_back(request);
        connection->requests.finish(request->key);
        cuts.emplace_back(request->cut, request);
      }
      connection->draining = connection->delivering = true;
      // Lines it left in its input are the protocol's to refuse, whatever its backup.
      if (connection->requests.resumeOwed(true)) resumes_.push_back(id);
    }
    parked_.clear();
    waitsForBudgetLocked();
  }
  if (!resumes_.empty()) loop_.wake();
  // Each request stores nothing more, then gets its word, queued behind what its connection owes.
  for (auto& [id, cuts] : owed) {
    for (auto& [reply, request] : cuts) {
      bool stored = request->commits->close();
      // Answered by its work already, or cancelled by its peer: nothing more is owed.
      if (request->answered.exchange(true) || !reply) continue;
      std::string bytes;
      try {
        bytes = reply(stored);
      } catch (...) {
        continue;
      }
      if (!bytes.empty()) queue(id, false, std::move(bytes));
    }
  }
  std::vector<ConnectionID> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) deliverLocked(*connection, closing);
  }
  for (auto id : closing) close(id);
  return result;
}

// A connection past the stop's bound keeps what it owes its peer: one still reading stops taking
// input (its peer's sends fail from now on) and has what its peer sent read and refused before it
// ends, as its output leaves room; a reply it queued is its final one where the protocol answers
// nothing more; one owed nothing and sent nothing is closed (into `closing`).
void ConnectionTable::deliverLocked(StreamConnection& connection, std::vector<ConnectionID>& closing) {
  loopOnly();
  switch (connection.state) {
    case ConnectionState::lingering:
    case ConnectionState::closing:
      return;
    case ConnectionState::paused:
    case ConnectionState::reading:
      break;
  }
  if (connection.state == ConnectionState::reading && limits_.answersWhileDraining) {
    ::shutdown(connection.fd.get(), SHUT_RD);
    closeIfDrainedLocked(connection);
  } else if (connection.writing()) {
    beginClosingLocked(connection);
    flushLocked(connection);
  } else {
    closing.push_back(connection.id);
    return;
  }
  updateInterestLocked(connection);
}

// ---- under the lock ----

// Any byte the peer takes counts as taking: a peer reading a few hundred bytes a second empties
// the socket far too slowly for the listener to write it more within the stall bound, but what
// it has read shows in its receive queue.
void ConnectionTable::lookAtTakenLocked(StreamConnection& connection, ListenerClock::time_point now) {
  connection.takenLookedAt = now;
  auto unread = unreadByPeer(connection.fd.get());
  if (!unread) return;
  std::uint64_t taken = connection.handedBytes - std::min<std::uint64_t>(connection.handedBytes, *unread);
  if (connection.takenBytes && taken > *connection.takenBytes) connection.untakenSince = now;
  if (!connection.takenBytes || taken > *connection.takenBytes) connection.takenBytes = taken;
}

bool ConnectionTable::wantsInputLocked(const StreamConnection& connection) const {
  switch (connection.state) {
    // A connection with more replies waiting for its peer than the bound is not read: its peer
    // waits, rather than the agent holding whatever it leaves unread. One with its full share of
    // requests in flight is read on until its input holds maxWaitingInputBytes of lines waiting
    // for their turn, so that a cancel behind them is seen before the call it names starts; past
    // that its peer waits, rather than the agent queueing whatever it pipelines. A draining one
    // dispatches nothing, so its share does not hold it back.
    case ConnectionState::reading:
      return !connection.inputEnded && !connection.requests.resumePending() && !backedUpLocked(connection) &&
             (connection.draining || connection.inFlight() < limits_.maxRequestsInFlight ||
              connection.inputHeld < limits_.maxWaitingInputBytes);
    case ConnectionState::lingering:
      return true;
    case ConnectionState::closing:
      return !connection.inputEnded;
    case ConnectionState::paused:
      return false;
  }
  return false;
}

// What is queued for the connection is its final reply: it closes once that is out, and the time
// its peer may take nothing of it counts from now.
void ConnectionTable::beginClosingLocked(StreamConnection& connection) {
  connection.state = ConnectionState::closing;
  connection.lastActivity = ListenerClock::now();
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
  loopOnly();
  if (!endsOnceAnsweredLocked(connection)) return false;
  // What the peer sent meanwhile is read and answered first; from now on it can send nothing.
  if (connection.draining && limits_.answersWhileDraining && shutInput(connection)) return false;
  beginClosingLocked(connection);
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
