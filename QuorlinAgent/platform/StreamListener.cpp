#include "QuorlinAgent/platform/StreamListener.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/UnixSocket.h"

namespace quorlin::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 65536;
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
constexpr std::uint64_t kFirstConnectionID = 2;
// After accept fails for lack of descriptors or memory, the listener rests this long instead
// of spinning on a socket that stays readable.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

enum class ConnectionState {
  reading,    // input goes to the protocol
  paused,     // the protocol has what it needs; waiting for its reply
  closing,    // the final reply is being written; input is drained unread
  lingering,  // final reply out, write side shut; input drained until the peer closes
};

struct Connection {
  StreamListener::ConnectionID id = 0;
  FileDescriptor fd;
  ConnectionState state = ConnectionState::reading;
  std::uint32_t interest = EPOLLIN;
  std::string input;        // loop thread only
  std::string output;       // under the mutex
  std::size_t outputSent = 0;
  bool inputEnded = false;    // the peer shut its side while its final reply is still going out
  Clock::time_point lastActivity;  // last bytes read while reading, last bytes written while closing
  Clock::time_point lingerSince;
};

int millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

}  // namespace

struct StreamListener::Impl {
  Impl(Options options, ReadHandler handler) : options(std::move(options)), handler(std::move(handler)) {}

  Options options;
  ReadHandler handler;
  FileDescriptor listenFD;
  FileDescriptor epollFD;
  FileDescriptor wakeFD;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<long> active{0};
  std::mutex lifecycle;  // start and stop

  // Guards the connection table and every connection's output and state. Only the loop thread
  // erases connections and closes their descriptors, so it may read from a descriptor without
  // holding the lock while senders write to it under the lock.
  mutable std::mutex mutex;
  std::map<ConnectionID, std::unique_ptr<Connection>> connections;
  ConnectionID nextID = kFirstConnectionID;
  bool acceptPaused = false;
  Clock::time_point acceptResumesAt;

  void begin(FileDescriptor listener);
  void run();
  void acceptAll();
  void admit(FileDescriptor fd);
  bool peerAllowed(int fd) const;
  void serve(ConnectionID id, std::uint32_t events);
  void readFrom(Connection& connection, ConnectionState state);
  void apply(Connection& connection, ReadOutcome outcome);
  void closeConnection(ConnectionID id);
  void closeEverything();
  void expireDeadlines();
  int nextTimeout();
  void wake();
  void drainWake();

  bool wantsInputLocked(const Connection& connection) const;
  std::optional<Clock::time_point> deadlineLocked(const Connection& connection) const;
  void flushLocked(Connection& connection);
  void retireLocked(Connection& connection, int how);
  void updateInterestLocked(Connection& connection);
};

void StreamListener::Impl::begin(FileDescriptor listener) {
  epollFD = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (!epollFD) throw systemError("epoll_create1", errno);
  wakeFD = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFD) throw systemError("eventfd", errno);

  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(epollFD.get(), EPOLL_CTL_ADD, wakeFD.get(), &event) != 0)
    throw systemError("epoll_ctl", errno);
  event.data.u64 = kListenerKey;
  if (::epoll_ctl(epollFD.get(), EPOLL_CTL_ADD, listener.get(), &event) != 0)
    throw systemError("epoll_ctl", errno);
  listenFD = std::move(listener);
}

void StreamListener::Impl::run() {
  if (!options.queueLabel.empty())
    ::pthread_setname_np(::pthread_self(), options.queueLabel.substr(0, 15).c_str());
  std::vector<epoll_event> events(64);
  while (!stopping.load()) {
    int count = ::epoll_wait(epollFD.get(), events.data(), static_cast<int>(events.size()), nextTimeout());
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count && !stopping.load(); ++i) {
      std::uint64_t key = events[i].data.u64;
      if (key == kListenerKey) {
        acceptAll();
      } else if (key == kWakeKey) {
        drainWake();
      } else {
        serve(key, events[i].events);
      }
    }
    expireDeadlines();
  }
  closeEverything();
}

void StreamListener::Impl::acceptAll() {
  for (;;) {
    FileDescriptor fd(::accept4(listenFD.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      admit(std::move(fd));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      epoll_event event{};
      event.data.u64 = kListenerKey;
      ::epoll_ctl(epollFD.get(), EPOLL_CTL_MOD, listenFD.get(), &event);
      std::lock_guard lock(mutex);
      acceptPaused = true;
      acceptResumesAt = Clock::now() + kAcceptBackoff;
    }
    return;
  }
}

bool StreamListener::Impl::peerAllowed(int fd) const {
  return !options.requiredPeerUID || peerUserID(fd) == *options.requiredPeerUID;
}

void StreamListener::Impl::admit(FileDescriptor fd) {
  // Refused peers are closed before they count or are read from.
  if (!peerAllowed(fd.get())) return;
  std::lock_guard lock(mutex);
  if (active.load() >= static_cast<long>(options.maxConnections)) return;

  auto connection = std::make_unique<Connection>();
  connection->id = nextID++;
  connection->lastActivity = Clock::now();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = connection->id;
  if (::epoll_ctl(epollFD.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) return;
  connection->fd = std::move(fd);
  ++active;
  connections.emplace(connection->id, std::move(connection));
}

void StreamListener::Impl::serve(ConnectionID id, std::uint32_t events) {
  Connection* connection = nullptr;
  ConnectionState state;
  bool wantsInput;
  {
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end()) return;
    connection = found->second.get();
    if (events & EPOLLOUT) flushLocked(*connection);
    state = connection->state;
    wantsInput = wantsInputLocked(*connection);
  }
  if (wantsInput && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    readFrom(*connection, state);
  } else if (events & (EPOLLHUP | EPOLLERR)) {
    // The peer is gone while its reply is pending: nothing can be delivered any more.
    closeConnection(id);
  }
}

void StreamListener::Impl::readFrom(Connection& connection, ConnectionState state) {
  static thread_local std::unique_ptr<char[]> chunk(new char[kReadSize]);
  ssize_t count = ::recv(connection.fd.get(), chunk.get(), kReadSize, 0);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (count == 0 && state == ConnectionState::closing) {
    // A peer that shut its side after its request still reads the reply.
    std::lock_guard lock(mutex);
    connection.inputEnded = true;
    updateInterestLocked(connection);
    return;
  }
  if (count <= 0) {
    // End of stream, or an error that leaves nothing more to read: give the connection up.
    closeConnection(connection.id);
    return;
  }
  // Past its final reply a connection's input is read only so that the peer, blocked on
  // sending it, gets to read that reply.
  if (state != ConnectionState::reading) return;

  connection.input.append(chunk.get(), static_cast<std::size_t>(count));
  {
    std::lock_guard lock(mutex);
    connection.lastActivity = Clock::now();
  }
  ReadOutcome outcome = ReadOutcome::close;
  try {
    outcome = handler(connection.id, connection.input, static_cast<std::size_t>(count));
  } catch (...) {
    // A protocol that cannot look at its input cannot answer it either.
  }
  apply(connection, outcome);
}

void StreamListener::Impl::apply(Connection& connection, ReadOutcome outcome) {
  if (outcome == ReadOutcome::close) {
    closeConnection(connection.id);
    return;
  }
  std::lock_guard lock(mutex);
  // A final send from inside the handler may already have moved the connection on.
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

void StreamListener::Impl::closeConnection(ConnectionID id) {
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end()) return;
    connection = std::move(found->second);
    connections.erase(found);
    // Counted down before the descriptor closes, so a peer that sees the end sees the count fall.
    if (connection->state != ConnectionState::lingering) --active;
    ::epoll_ctl(epollFD.get(), EPOLL_CTL_DEL, connection->fd.get(), nullptr);
  }
  ::shutdown(connection->fd.get(), SHUT_RDWR);
}

void StreamListener::Impl::closeEverything() {
  std::map<ConnectionID, std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex);
    closing.swap(connections);
    active = 0;
    listenFD.reset();
  }
  // Shut down before closing so that relaying peers see the end of their stream at once.
  for (auto& [id, connection] : closing) ::shutdown(connection->fd.get(), SHUT_RDWR);
}

void StreamListener::Impl::expireDeadlines() {
  auto now = Clock::now();
  std::vector<ConnectionID> expired;
  {
    std::lock_guard lock(mutex);
    if (acceptPaused && now >= acceptResumesAt) {
      acceptPaused = false;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = kListenerKey;
      ::epoll_ctl(epollFD.get(), EPOLL_CTL_MOD, listenFD.get(), &event);
    }
    for (auto& [id, connection] : connections) {
      auto deadline = deadlineLocked(*connection);
      if (deadline && now >= *deadline) expired.push_back(id);
    }
  }
  for (auto id : expired) closeConnection(id);
}

int StreamListener::Impl::nextTimeout() {
  auto now = Clock::now();
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point deadline) {
    if (!next || deadline < *next) next = deadline;
  };
  std::lock_guard lock(mutex);
  if (acceptPaused) consider(acceptResumesAt);
  for (auto& [id, connection] : connections)
    if (auto deadline = deadlineLocked(*connection)) consider(*deadline);
  return next ? millisecondsUntil(*next, now) : -1;
}

void StreamListener::Impl::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFD.get(), &one, sizeof(one));
}

void StreamListener::Impl::drainWake() {
  std::uint64_t value;
  [[maybe_unused]] auto read = ::read(wakeFD.get(), &value, sizeof(value));
}

bool StreamListener::Impl::wantsInputLocked(const Connection& connection) const {
  switch (connection.state) {
    case ConnectionState::reading:
    case ConnectionState::lingering: return true;
    case ConnectionState::closing: return !connection.inputEnded;
    case ConnectionState::paused: return false;
  }
  return false;
}

// When the connection is given up: a request that stalls, a final reply the peer stops taking,
// a lingering close. A paused connection waits for its reply however long the work takes.
std::optional<Clock::time_point> StreamListener::Impl::deadlineLocked(const Connection& connection) const {
  switch (connection.state) {
    case ConnectionState::reading:
    case ConnectionState::closing:
      if (options.idleTimeout) return connection.lastActivity + *options.idleTimeout;
      return std::nullopt;
    case ConnectionState::lingering: return connection.lingerSince + options.lingerTime;
    case ConnectionState::paused: return std::nullopt;
  }
  return std::nullopt;
}

void StreamListener::Impl::flushLocked(Connection& connection) {
  while (connection.outputSent < connection.output.size()) {
    ssize_t sent = ::send(connection.fd.get(), connection.output.data() + connection.outputSent,
                          connection.output.size() - connection.outputSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      connection.outputSent += static_cast<std::size_t>(sent);
      connection.lastActivity = Clock::now();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer can no longer receive: drop what is queued and end the connection.
    connection.output.clear();
    connection.outputSent = 0;
    retireLocked(connection, SHUT_RDWR);
    break;
  }
  if (connection.outputSent == connection.output.size()) {
    connection.output.clear();
    connection.outputSent = 0;
    if (connection.state == ConnectionState::closing) retireLocked(connection, SHUT_WR);
  }
  updateInterestLocked(connection);
}

void StreamListener::Impl::retireLocked(Connection& connection, int how) {
  if (connection.state == ConnectionState::lingering) return;
  connection.state = ConnectionState::lingering;
  connection.lingerSince = Clock::now();
  --active;
  ::shutdown(connection.fd.get(), how);
}

void StreamListener::Impl::updateInterestLocked(Connection& connection) {
  std::uint32_t wanted = wantsInputLocked(connection) ? std::uint32_t(EPOLLIN) : 0u;
  if (connection.outputSent < connection.output.size()) wanted |= EPOLLOUT;
  if (wanted == connection.interest) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = connection.id;
  if (::epoll_ctl(epollFD.get(), EPOLL_CTL_MOD, connection.fd.get(), &event) == 0) connection.interest = wanted;
}

StreamListener::StreamListener(Options options, ReadHandler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

StreamListener::~StreamListener() { stop(); }

void StreamListener::startTCP(std::uint16_t port) {
  std::lock_guard guard(impl_->lifecycle);
  if (loop_.joinable() || impl_->stopping) throw Error("POSIX", EISCONN, "listener already started");

  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw systemError("socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string where = "127.0.0.1:" + std::to_string(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    throw systemError("bind " + where, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) throw systemError("listen " + where, errno);
  socklen_t length = sizeof(address);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw systemError("getsockname " + where, errno);

  impl_->begin(std::move(fd));
  impl_->port = ntohs(address.sin_port);
  loop_ = std::thread([impl = impl_] { impl->run(); });
}

void StreamListener::startUnix(const std::filesystem::path& path) {
  std::lock_guard guard(impl_->lifecycle);
  if (loop_.joinable() || impl_->stopping) throw Error("POSIX", EISCONN, "listener already started");

  const std::string& text = path.native();
  auto address = unixSocketAddress(path);
  if (!address) throw Error("POSIX", ENAMETOOLONG, "socket path unusable: " + text);

  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw systemError("socket", errno);
  // The socket file takes the socket's own mode when bind creates it, so it is never visible
  // with wider permissions, whatever the process umask; the chmod after bind makes sure.
  if (::fchmod(fd.get(), 0600) != 0) throw systemError("fchmod " + text, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    throw systemError("bind " + text, errno);
  auto fail = [&](const std::string& what) {
    int code = errno;
    ::unlink(text.c_str());
    return systemError(what + " " + text, code);
  };
  if (::chmod(text.c_str(), 0600) != 0) throw fail("chmod");
  if (::listen(fd.get(), SOMAXCONN) != 0) throw fail("listen");
  try {
    impl_->begin(std::move(fd));
  } catch (...) {
    ::unlink(text.c_str());
    throw;
  }
  loop_ = std::thread([impl = impl_] { impl->run(); });
}

void StreamListener::stop() {
  std::lock_guard guard(impl_->lifecycle);
  if (!loop_.joinable()) return;
  impl_->stopping = true;
  impl_->wake();
  // On the loop thread itself (the last owner let go inside a callback) the loop finishes the
  // shutdown as soon as the callback returns; it keeps its own reference to the state.
  if (std::this_thread::get_id() == loop_.get_id()) {
    loop_.detach();
  } else {
    loop_.join();
  }
}

bool StreamListener::send(ConnectionID id, std::string_view bytes, bool closeAfterSend) {
  bool retired = false;
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->connections.find(id);
    if (found == impl_->connections.end()) return false;
    Connection& connection = *found->second;
    if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering)
      return false;
    connection.output.append(bytes);
    if (closeAfterSend) {
      connection.state = ConnectionState::closing;
      connection.lastActivity = Clock::now();
    }
    impl_->flushLocked(connection);
    retired = connection.state == ConnectionState::lingering;
  }
  // A lingering connection has a deadline the loop must learn about.
  if (retired) impl_->wake();
  return true;
}

long StreamListener::activeConnections() const { return impl_->active.load(); }

std::uint16_t StreamListener::localPort() const { return impl_->port; }

}  // namespace quorlin::platform
