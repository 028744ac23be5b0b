#include "QuorlinAgent/net/ConnectionTable.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quorlin::net {
namespace {

// How much of a file body is read at a time: the piece the peer's socket takes is sent, the
// rest read again from the page cache next time, so no connection holds a buffer of its own.
constexpr std::size_t kFilePiece = 256 * 1024;
// Pieces sent at one go: the table's lock is held meanwhile, so a peer that takes a clip as
// fast as the loopback carries it leaves the loop to the others between turns.
constexpr int kFilePiecesPerTurn = 4;
// The output buffer a connection keeps once all of it is out, for its next replies.
constexpr std::size_t kKeptOutputCapacity = 64 * 1024;

}  // namespace

ConnectionTable::ConnectionTable(ListenerLoop& loop, std::size_t maxConnections, std::size_t maxRequestsInFlight,
                                 ConnectionDeadlines deadlines, bool recordsEnded, std::size_t maxUnsentBytes)
    : loop_(loop),
      maxConnections_(maxConnections),
      maxRequestsInFlight_(maxRequestsInFlight),
      deadlines_(deadlines),
      recordsEnded_(recordsEnded),
      maxUnsentBytes_(maxUnsentBytes),
      nextID_(kFirstConnectionID) {}

// ---- admission ----

void ConnectionTable::watchListener(int fd) {
  std::lock_guard lock(mutex_);
  listenFD_ = fd;
}

ConnectionTable::Room ConnectionTable::room(ListenerClock::time_point now, ConnectionID& evictee) {
  std::lock_guard lock(mutex_);
  if (active_.load() < static_cast<long>(maxConnections_)) return Room::free;
  for (auto& [id, connection] : connections_) {
    auto from = deadlines_.evictableFrom(*connection);
    if (from && *from <= now) {
      evictee = id;
      return Room::evict;
    }
  }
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
  // A peer that shut its side after its requests still reads their replies.
  bool owed = connection.state == ConnectionState::closing ||
              (connection.state == ConnectionState::reading && connection.requestsOutstanding());
  if (!owed) return false;
  connection.inputEnded = true;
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

void ConnectionTable::limitBody(ConnectionID id, ListenerClock::time_point deadline) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found != connections_.end()) found->second->bodyDeadline = deadline;
}

void ConnectionTable::close(ConnectionID id) {
  std::unique_ptr<StreamConnection> connection;
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    connection = std::move(found->second);
    connections_.erase(found);
    // Counted down before the descriptor closes, so a peer that sees the end sees the count fall.
    if (connection->state != ConnectionState::lingering) countDownLocked(*connection);
    loop_.remove(connection->fd.get());
  }
  ::shutdown(connection->fd.get(), SHUT_RDWR);
}

void ConnectionTable::closeAll() {
  std::map<ConnectionID, std::unique_ptr<StreamConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(connections_);
    active_ = 0;
    ended_.clear();
    if (listenFD_ >= 0) loop_.remove(listenFD_);
    listenFD_ = -1;
  }
  // Shut down before closing so that relaying peers see the end of their stream at once.
  for (auto& [id, connection] : closing) ::shutdown(connection->fd.get(), SHUT_RDWR);
}

template <class Fill>
bool ConnectionTable::queueOutput(ConnectionID id, const Fill& fill) {
  bool retired = false;
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    StreamConnection& connection = *found->second;
    if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering) return false;
    fill(connection);
    flushLocked(connection);
    retired = connection.state == ConnectionState::lingering;
  }
  // A lingering connection has a deadline the loop must learn about, and has stopped counting.
  if (retired) loop_.wake();
  return true;
}

bool ConnectionTable::queue(ConnectionID id, bool closeAfterSend, const std::function<void(std::string&)>& append) {
  return queueOutput(id, [&](StreamConnection& connection) {
    append(connection.output);
    if (closeAfterSend) {
      connection.state = ConnectionState::closing;
      connection.lastActivity = ListenerClock::now();
    }
  });
}

bool ConnectionTable::queueFile(ConnectionID id, std::string head, platform::FileDescriptor file,
                                std::uint64_t length) {
  return queueOutput(id, [&](StreamConnection& connection) {
    if (connection.output.empty()) connection.output = std::move(head);
    else connection.output.append(head);
    connection.file = std::move(file);
    connection.fileOffset = 0;
    connection.fileLeft = length;
    connection.state = ConnectionState::closing;
    connection.lastActivity = ListenerClock::now();
  });
}

bool ConnectionTable::startRequest(ConnectionID id) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  StreamConnection& connection = *found->second;
  if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering) return false;
  if (connection.inFlight >= maxRequestsInFlight_ || backedUpLocked(connection)) {
    connection.dispatchRefused = true;
    return false;
  }
  ++connection.inFlight;
  updateInterestLocked(connection);
  return true;
}

bool ConnectionTable::finishRequest(ConnectionID id) {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  StreamConnection& connection = *found->second;
  --connection.inFlight;
  bool wakeLoop = false;
  // A peer that takes none of its replies gets no more answered until it does (the flush that
  // brings it below the bound resumes it).
  if (connection.dispatchRefused && !backedUpLocked(connection)) {
    connection.dispatchRefused = false;
    connection.resumePending = true;
    resumes_.push_back(id);
    wakeLoop = true;
  } else if (closeIfDrainedLocked(connection)) {
    wakeLoop = true;
  } else if (connection.inFlight == 0 && connection.state == ConnectionState::reading) {
    // Its deadlines count again from now on; the loop may be sleeping without one.
    wakeLoop = deadlines_.givenUpAt(connection).has_value();
  } else if (draining_) {
    // A stopping listener closes the connections that have nothing more coming.
    wakeLoop = true;
  }
  updateInterestLocked(connection);
  return wakeLoop;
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
  for (auto& [id, connection] : connections_) {
    consider(deadlines_.givenUpAt(*connection));
    if (acceptFull_) consider(deadlines_.evictableFrom(*connection));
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
      if (connection->state == ConnectionState::paused && !owed) idle.push_back(id);
      if (connection->state != ConnectionState::reading || connection->inputEnded) continue;
      if (!owed) {
        idle.push_back(id);
        continue;
      }
      connection->inputEnded = true;
      closeIfDrainedLocked(*connection);
      updateInterestLocked(*connection);
    }
  }
  for (auto id : idle) close(id);
}

bool ConnectionTable::empty() const {
  std::lock_guard lock(mutex_);
  return connections_.empty();
}

std::size_t ConnectionTable::cutAll() {
  std::size_t running = 0;
  std::vector<ConnectionID> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
      left.push_back(id);
      if (connection->state == ConnectionState::lingering) continue;
      running += connection->inFlight;
      if (connection->inFlight == 0 && connection->writing()) ++running;
    }
  }
  for (auto id : left) close(id);
  return running;
}

// ---- under the lock ----

bool ConnectionTable::wantsInputLocked(const StreamConnection& connection) const {
  switch (connection.state) {
    // A connection with its full share of requests in flight, or with more replies waiting for
    // its peer than the bound, is not read: its peer waits, rather than the agent queueing
    // whatever it pipelines or holding whatever it leaves unread.
    case ConnectionState::reading:
      return !connection.inputEnded && !connection.resumePending && connection.inFlight < maxRequestsInFlight_ &&
             !backedUpLocked(connection);
    case ConnectionState::lingering:
      return true;
    case ConnectionState::closing:
      return !connection.inputEnded;
    case ConnectionState::paused:
      return false;
  }
  return false;
}

bool ConnectionTable::backedUpLocked(const StreamConnection& connection) const {
  return connection.output.size() - connection.outputSent > maxUnsentBytes_;
}

// The peer took enough of its replies: the requests that wait in its input are handed out again.
// A flush runs on any thread, so the loop is woken for them.
void ConnectionTable::resumeOnceDrainedLocked(StreamConnection& connection) {
  if (!connection.dispatchRefused || backedUpLocked(connection) || connection.inFlight >= maxRequestsInFlight_ ||
      connection.state != ConnectionState::reading)
    return;
  connection.dispatchRefused = false;
  connection.resumePending = true;
  resumes_.push_back(connection.id);
  loop_.wake();
}

// A peer that ended its input gets the replies to what it sent, then the end of the stream.
// True when the connection moved on to closing.
bool ConnectionTable::closeIfDrainedLocked(StreamConnection& connection) {
  if (connection.state != ConnectionState::reading || !connection.inputEnded || connection.requestsOutstanding())
    return false;
  connection.state = ConnectionState::closing;
  connection.lastActivity = ListenerClock::now();
  flushLocked(connection);
  return true;
}

void ConnectionTable::flushLocked(StreamConnection& connection) {
  while (connection.outputSent < connection.output.size()) {
    ssize_t sent = ::send(connection.fd.get(), connection.output.data() + connection.outputSent,
                          connection.output.size() - connection.outputSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      connection.outputSent += static_cast<std::size_t>(sent);
      connection.lastActivity = ListenerClock::now();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer can no longer receive: drop what is queued and end the connection.
    connection.output.clear();
    connection.outputSent = 0;
    connection.file.reset();
    connection.fileLeft = 0;
    retireLocked(connection, SHUT_RDWR);
    break;
  }
  if (connection.outputSent == connection.output.size()) {
    // A connection that lives long (a launcher's) would otherwise hold its largest reply's
    // buffer for as long as it stays.
    if (connection.output.capacity() > kKeptOutputCapacity) std::string().swap(connection.output);
    else connection.output.clear();
    connection.outputSent = 0;
    bool fileSent = connection.fileLeft == 0 || sendFilePiecesLocked(connection);
    if (fileSent && connection.state == ConnectionState::closing) retireLocked(connection, SHUT_WR);
  }
  resumeOnceDrainedLocked(connection);
  updateInterestLocked(connection);
}

// Sends the file body on from where it stands, as far as the peer takes it and at most a few
// pieces at a time; true once all of it is out. The connection wants to write until then, so
// the loop sends on when the peer takes more. A file that cannot be read, or ends before the
// length its reply announced, leaves the reply unfinishable: the connection is reset so that
// the peer sees it cut short.
bool ConnectionTable::sendFilePiecesLocked(StreamConnection& connection) {
  static thread_local std::unique_ptr<char[]> piece;
  if (!piece) piece.reset(new char[kFilePiece]);
  for (int turn = 0; connection.fileLeft > 0; ++turn) {
    if (turn == kFilePiecesPerTurn) return false;
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(connection.fileLeft, kFilePiece));
    ssize_t got = ::pread(connection.file.get(), piece.get(), wanted, static_cast<off_t>(connection.fileOffset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      connection.file.reset();
      connection.fileLeft = 0;
      retireLocked(connection, SHUT_RDWR);
      return false;
    }
    ssize_t sent = ::send(connection.fd.get(), piece.get(), static_cast<std::size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (sent <= 0) {
      connection.file.reset();
      connection.fileLeft = 0;
      retireLocked(connection, SHUT_RDWR);
      return false;
    }
    connection.fileOffset += static_cast<std::uint64_t>(sent);
    connection.fileLeft -= static_cast<std::uint64_t>(sent);
    connection.lastActivity = ListenerClock::now();
  }
  connection.file.reset();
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
void ConnectionTable::countDownLocked(const StreamConnection& connection) {
  --active_;
  if (recordsEnded_) ended_.push_back(connection.id);
  if (acceptFull_) {
    acceptFull_ = false;
    updateListenerLocked();
  }
}

void ConnectionTable::updateInterestLocked(StreamConnection& connection) {
  std::uint32_t wanted = wantsInputLocked(connection) ? std::uint32_t(EPOLLIN) : 0u;
  if (connection.writing()) wanted |= EPOLLOUT;
  if (wanted == connection.interest) return;
  if (loop_.modify(connection.fd.get(), connection.id, wanted)) connection.interest = wanted;
}

void ConnectionTable::updateListenerLocked() {
  if (listenFD_ < 0) return;
  loop_.modify(listenFD_, kListenerKey, acceptBackingOff_ || acceptFull_ ? 0u : std::uint32_t(EPOLLIN));
}

}  // namespace quorlin::net
