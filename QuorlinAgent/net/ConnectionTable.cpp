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
      moves_(limits),
      deadlines_(deadlines),
      budget_(budget ? std::move(budget) : std::make_shared<ReplyBudget>()),
      nextID_(kFirstConnectionID),
      departedDescriptors_(limits.departedDescriptors()) {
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
  auto wait = [this] {
    acceptFull_ = true;
    updateListenerLocked();
    return Room::full;
  };
  if (ledger_.descriptors >= limits_.maxConnections + departedDescriptors_) return wait();
  if (active_.load() < static_cast<long>(limits_.maxConnections)) return Room::free;
  // One that gives way keeps its descriptor while what its peer sent is answered.
  if (ledger_.departedDescriptors >= departedDescriptors_) return wait();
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
  return wait();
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
  ConnectionMoves::accepted(*connection, nextID_++, now);
  if (!loop_.add(fd.get(), connection->id, EPOLLIN)) return 0;
  connection->fd = std::move(fd);
  ++active_;
  ConnectionID id = connection->id;
  auto& admitted = *connections_.emplace(id, std::move(connection)).first->second;
  recountLocked(admitted);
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
  StreamConnection& connection = *found->second;
  if (writable) flushLocked(connection);
  pruneRefusedLocked(connection);
  // A connection not to be read is not watched for input: epoll would report it at every turn.
  updateInterestLocked(connection);
  return wantsInputLocked(connection);
}

bool ConnectionTable::streamEnded(StreamConnection& connection, bool gone,
                                  std::vector<std::shared_ptr<DispatchedRequest>>& parked) {
  loopOnly();
  std::lock_guard lock(mutex_);
  if (gone) peerGoneLocked(connection, &parked);
  if (!ConnectionMoves::streamEnds(connection, gone)) return false;
  releaseGoneDescriptorLocked(connection);
  goneStopsCountingLocked(connection);
  // With nothing more to run, it closes once what is queued is out.
  closeIfDrainedLocked(connection);
  updateInterestLocked(connection);
  return true;
}

bool ConnectionTable::noteRead(StreamConnection& connection, std::size_t count, ListenerClock::time_point now) {
  loopOnly();
  std::lock_guard lock(mutex_);
  bool seen = ConnectionMoves::read(connection, count, now);
  recountLocked(connection);
  return seen;
}

bool ConnectionTable::apply(StreamConnection& connection, ReadOutcome outcome, ListenerClock::time_point now) {
  loopOnly();
  std::lock_guard lock(mutex_);
  ConnectionMoves::looked(connection, outcome, now);
  // Paused, or no longer read (its share filled, its lines wait, or the input held passed its
  // bound): what is watched changes.
  updateInterestLocked(connection);
  return connection.requests.refused();
}

bool ConnectionTable::refusesLineByLine(const StreamConnection& connection, bool stopping) const {
  loopOnly();
  if (!stopping || !limits_.answersWhileDraining) return false;
  std::lock_guard lock(mutex_);
  return connection.state == ConnectionState::reading && !connection.peerGone;
}

bool ConnectionTable::peerGone(ConnectionID id) const {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  return found != connections_.end() && found->second->peerGone;
}

bool ConnectionTable::roomForRefusal(StreamConnection& connection) {
  loopOnly();
  std::lock_guard lock(mutex_);
  return moves_.roomForRefusal(connection);
}

void ConnectionTable::beginRefusing(ConnectionID id) {
  loopOnly();
  std::lock_guard lock(mutex_);
  flushesHeldFor_ = id;
}

void ConnectionTable::endRefusing(bool linesWait) {
  loopOnly();
  std::lock_guard lock(mutex_);
  auto found = connections_.find(std::exchange(flushesHeldFor_, 0));
  if (found == connections_.end()) return;
  found->second->refusalsWait = linesWait;
  flushLocked(*found->second);
  pruneRefusedLocked(*found->second);
}

void ConnectionTable::refusalsTakenBack(StreamConnection& connection) {
  loopOnly();
  std::lock_guard lock(mutex_);
  connection.refusalsWait = false;
  connection.refused.clear();
  connection.refusedAt = connection.unhandedAt = connection.unhandedFresh = 0;
  connection.inputHeld = connection.inputBytes();
  updateInterestLocked(connection);
}

std::vector<std::shared_ptr<DispatchedRequest>> ConnectionTable::peerLeft(ConnectionID id, bool& closeNow) {
  loopOnly();
  std::vector<std::shared_ptr<DispatchedRequest>> parked;
  closeNow = false;
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return parked;
  StreamConnection& connection = *found->second;
  if (!moves_.peerLeaves(connection)) return parked;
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
  if (connection->fd) loop_.remove(connection->fd.get());
  ledgerChangedLocked(std::exchange(connection->ledgered, {}), {});
  if (heldTurn_ == id) passTurnLocked();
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
    bool answersFirst = moves_.answersBeforeGivingWay(connection) && shutInput(connection);
    if (!answersFirst) {
      closing = forgetLocked(id);
    } else {
      // It keeps its descriptor, one of those of connections that no longer count, until what it
      // sent is answered.
      ConnectionMoves::gaveWay(connection);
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

std::size_t ConnectionTable::held() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool ConnectionTable::empty() const {
  loopOnly();
  std::lock_guard lock(mutex_);
  return connections_.empty();
}

// ---- under the lock ----

// Any byte the peer takes counts as taking: a peer reading a few hundred bytes a second empties
// the socket far too slowly for the listener to write it more within the stall bound, but what
// it has read shows in its receive queue.
void ConnectionTable::lookAtTakenLocked(StreamConnection& connection, ListenerClock::time_point now) {
  std::optional<std::uint64_t> taken;
  if (auto unread = unreadByPeer(connection.fd.get()))
    taken = connection.handedBytes - std::min<std::uint64_t>(connection.handedBytes, *unread);
  ConnectionMoves::peerTook(connection, taken, now);
}

void ConnectionTable::retireLocked(StreamConnection& connection, int how) {
  if (!ConnectionMoves::retire(connection, ListenerClock::now())) return;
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
  recountLocked(connection);
}

// What the connection holds is counted, and what it is watched for follows from it (see
// ConnectionMoves::watches); past the held bound, one kept from reading joins the turns.
void ConnectionTable::updateInterestLocked(StreamConnection& connection) {
  recountLocked(connection);
  awaitTurnLocked(connection);
  if (!connection.fd) return;
  auto wanted = moves_.watches(connection, wantsInputLocked(connection));
  if (!wanted) {
    if (connection.watched) loop_.remove(connection.fd.get());
    connection.watched = false;
    return;
  }
  if (!connection.watched) {
    connection.watched = loop_.add(connection.fd.get(), connection.id, *wanted);
    connection.interest = *wanted;
    return;
  }
  if (*wanted == connection.interest) return;
  if (loop_.modify(connection.fd.get(), connection.id, *wanted)) connection.interest = *wanted;
}

void ConnectionTable::updateListenerLocked() {
  if (listenFD_ < 0) return;
  loop_.modify(listenFD_, kListenerKey, acceptBackingOff_ || acceptFull_ ? 0u : std::uint32_t(EPOLLIN));
}

}  // namespace quorlin::net
