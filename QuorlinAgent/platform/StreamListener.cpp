#include "QuorlinAgent/platform/StreamListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/Tasks.h"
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
// Accepts per turn of the loop: between turns the loop reads the connections it has just
// accepted, so a long backlog at the cap cannot evict them before their head is looked at.
constexpr int kAcceptBatch = 16;
// How long the loop may be left to a request its own thread runs before the standby thread
// takes it over (see StreamListener::Impl). Not much shorter: a timer set to expire before the
// next scheduler tick is programmed into the hardware, which costs a virtual machine more than a
// small request.
constexpr auto kStandbyGrace = std::chrono::milliseconds(2);
// Workers of the pool that listeners share unless told otherwise: every transport's requests
// together never take more threads than this.
constexpr std::size_t kRequestWorkers = 32;

TaskPool& sharedRequestWorkers() {
  // Never destroyed: requests may still run while the process exits.
  static TaskPool* pool = new TaskPool(kRequestWorkers);
  return *pool;
}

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
  std::string input;   // loop thread only
  std::string output;  // under the mutex
  std::size_t outputSent = 0;
  // The peer shut its side while its final reply, or requests it sent, are still outstanding.
  bool inputEnded = false;
  Clock::time_point acceptedAt;
  Clock::time_point lastActivity;  // last bytes read while reading, last bytes written while closing
  Clock::time_point lingerSince;
  // Until the handler says its head is complete: under the head deadline, and the first to go
  // at the cap (both only for protocols with a head deadline).
  bool sendingHead = true;
  std::optional<Clock::time_point> bodySince;
  std::uint64_t bodyBytes = 0;
  std::size_t inFlight = 0;      // dispatched requests not yet finished
  bool dispatchRefused = false;  // a request waits in the input until one finishes
  bool resumePending = false;    // the handler is owed a call for the requests left in the input
};

int millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

// Set while a worker runs dispatched work.
thread_local bool tRunsDispatchedWork = false;
// The listener whose loop this thread is running, if any.
thread_local const void* tLoopHolder = nullptr;

}  // namespace

struct StreamListener::Impl : std::enable_shared_from_this<StreamListener::Impl> {
  Impl(Options options, ReadHandler handler)
      : options(std::move(options)),
        handler(std::move(handler)),
        workers(this->options.workers ? *this->options.workers : sharedRequestWorkers()) {}

  Options options;
  ReadHandler handler;
  TaskPool& workers;
  // Dispatched work not yet finished, its captures included.
  std::mutex dispatchedMutex;
  std::condition_variable dispatchedDone;
  std::size_t dispatchedRunning = 0;
  FileDescriptor listenFD;
  FileDescriptor epollFD;
  FileDescriptor wakeFD;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<long> active{0};
  std::mutex lifecycle;  // start and stop
  bool started = false;  // under lifecycle
  bool stopped = false;  // under lifecycle

  // Two threads take turns at the loop. A request read by the loop would otherwise wait for a
  // sleeping worker to be woken and scheduled, which costs more than most requests. Instead,
  // while the other thread stands by, the thread holding the loop leaves it and runs one
  // request itself, then takes the loop back. Waking the standby for each request would cost
  // as much again, so it is woken only by a timer: when the request runs past kStandbyGrace, the
  // standby takes the loop over. Requests beyond that one go to the workers.
  std::mutex turnMutex;
  std::condition_variable loopDone;  // loopEnded became true
  bool loopHeld = false;
  bool loopEnded = false;            // closed down; no turn comes any more
  bool standingBy = false;           // the other thread waits on the timer
  FileDescriptor standbyTimer;       // a timerfd: its expiry hands a left loop to the standby
  std::function<void()> ownRequest;  // loop holder only: run once it has left the loop

  // Guards the connection table and every connection's output and state. Only the loop thread
  // erases connections and closes their descriptors, so it may read from a descriptor without
  // holding the lock while senders write to it under the lock.
  mutable std::mutex mutex;
  std::map<ConnectionID, std::unique_ptr<Connection>> connections;
  ConnectionID nextID = kFirstConnectionID;
  bool acceptBackingOff = false;  // accept failed for lack of resources
  Clock::time_point acceptResumesAt;
  bool acceptFull = false;            // at the connection cap with nobody to evict
  std::vector<ConnectionID> resumes;  // connections whose handler is owed a call

  void begin(FileDescriptor listener);
  void startTurns();
  void takeTurns();
  void setStandbyTimer(std::chrono::nanoseconds after);
  bool runLoop();
  bool mayRunOwnRequest();
  void acceptAll();
  bool makeRoom();
  void admit(FileDescriptor fd);
  bool peerAllowed(int fd) const;
  void serve(ConnectionID id, std::uint32_t events);
  void readFrom(Connection& connection);
  void handle(Connection& connection, std::size_t freshBytes);
  void apply(Connection& connection, ReadOutcome outcome);
  void resumeHandlers();
  void finished(ConnectionID id);
  void closeConnection(ConnectionID id);
  void closeEverything();
  void expireDeadlines();
  int nextTimeout();
  void wake();
  void drainWake();

  bool wantsInputLocked(const Connection& connection) const;
  bool requestsOutstandingLocked(const Connection& connection) const;
  std::optional<Clock::time_point> deadlineLocked(const Connection& connection) const;
  std::optional<Clock::time_point> readingDeadlineLocked(const Connection& connection) const;
  bool closeIfDrainedLocked(Connection& connection);
  void flushLocked(Connection& connection);
  void retireLocked(Connection& connection, int how);
  void countDownLocked();
  void updateInterestLocked(Connection& connection);
  void updateListenerLocked();
};

void StreamListener::Impl::begin(FileDescriptor listener) {
  epollFD = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (!epollFD) throw systemError("epoll_create1", errno);
  wakeFD = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFD) throw systemError("eventfd", errno);

  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(epollFD.get(), EPOLL_CTL_ADD, wakeFD.get(), &event) != 0) throw systemError("epoll_ctl", errno);
  event.data.u64 = kListenerKey;
  if (::epoll_ctl(epollFD.get(), EPOLL_CTL_ADD, listener.get(), &event) != 0) throw systemError("epoll_ctl", errno);
  listenFD = std::move(listener);
}

void StreamListener::Impl::startTurns() {
  standbyTimer = FileDescriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (!standbyTimer) throw systemError("timerfd_create", errno);
  auto self = shared_from_this();
  for (int i = 0; i < 2; ++i) std::thread([self] { self->takeTurns(); }).detach();
}

// Arms the standby's timer, or disarms it for a zero time.
void StreamListener::Impl::setStandbyTimer(std::chrono::nanoseconds after) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
  ::timerfd_settime(standbyTimer.get(), 0, &when, nullptr);
}

void StreamListener::Impl::takeTurns() {
  if (!options.queueLabel.empty()) ::pthread_setname_np(::pthread_self(), options.queueLabel.substr(0, 15).c_str());
  bool holding = false;
  for (;;) {
    if (!holding) {
      {
        std::lock_guard lock(turnMutex);
        if (loopEnded) return;
        holding = !loopHeld;
        loopHeld = true;
        standingBy = !holding;
      }
      if (!holding) {
        std::uint64_t expiries;
        [[maybe_unused]] auto read = ::read(standbyTimer.get(), &expiries, sizeof expiries);
        std::lock_guard lock(turnMutex);
        standingBy = false;
        continue;
      }
    }
    tLoopHolder = this;
    bool ended = !runLoop();
    tLoopHolder = nullptr;
    if (ended) {
      {
        std::lock_guard lock(turnMutex);
        loopEnded = true;
        loopHeld = false;
      }
      setStandbyTimer(std::chrono::nanoseconds(1));  // the standby wakes, and leaves
      loopDone.notify_all();
      return;
    }
    std::function<void()> request = std::exchange(ownRequest, nullptr);
    {
      std::lock_guard lock(turnMutex);
      loopHeld = false;
    }
    setStandbyTimer(kStandbyGrace);
    request();
    setStandbyTimer(std::chrono::nanoseconds(0));
    std::lock_guard lock(turnMutex);
    // Taken over meanwhile: this thread stands by from now on.
    holding = !loopHeld && !loopEnded;
    if (holding) loopHeld = true;
  }
}

// True when the loop holder may keep a request for itself: it has none yet and the other
// thread stands by to take the loop over should the request run long.
bool StreamListener::Impl::mayRunOwnRequest() {
  if (tLoopHolder != this || ownRequest) return false;
  std::lock_guard lock(turnMutex);
  return standingBy && !loopEnded;
}

// The loop, until it stops (false, everything closed) or has a request of its own to run (true).
bool StreamListener::Impl::runLoop() {
  static thread_local std::vector<epoll_event> events(64);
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
    resumeHandlers();
    expireDeadlines();
    if (ownRequest) return true;
  }
  closeEverything();
  return false;
}

void StreamListener::Impl::acceptAll() {
  for (int turn = 0; turn < kAcceptBatch; ++turn) {
    if (!makeRoom()) return;
    FileDescriptor fd(::accept4(listenFD.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      admit(std::move(fd));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::lock_guard lock(mutex);
      acceptBackingOff = true;
      acceptResumesAt = Clock::now() + kAcceptBackoff;
      updateListenerLocked();
    }
    return;
  }
}

// Below the cap, or brought below it by closing the oldest connection still sending its head:
// a peer that trickles its head must not keep the user's own clients out. With nobody to
// close, accepting stops until a connection ends: accepting only to close at once would make a
// client retry in a tight loop and lose what it had written, where the backlog keeps it.
bool StreamListener::Impl::makeRoom() {
  ConnectionID oldest = 0;
  {
    std::lock_guard lock(mutex);
    if (active.load() < static_cast<long>(options.maxConnections)) return true;
    for (auto& [id, connection] : connections) {  // ascending ids: oldest first
      if (options.headTimeout && connection->state == ConnectionState::reading && connection->sendingHead) {
        oldest = id;
        break;
      }
    }
    if (oldest == 0) {
      acceptFull = true;
      updateListenerLocked();
      return false;
    }
  }
  // Only a peer actually waiting is worth a connection.
  pollfd pending{listenFD.get(), POLLIN, 0};
  if (::poll(&pending, 1, 0) != 1) return false;
  closeConnection(oldest);
  return true;
}

bool StreamListener::Impl::peerAllowed(int fd) const {
  return !options.requiredPeerUID || peerUserID(fd) == *options.requiredPeerUID;
}

void StreamListener::Impl::admit(FileDescriptor fd) {
  // Refused peers are closed before they count or are read from.
  if (!peerAllowed(fd.get())) return;
  std::lock_guard lock(mutex);
  auto connection = std::make_unique<Connection>();
  connection->id = nextID++;
  connection->acceptedAt = connection->lastActivity = Clock::now();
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
  bool wantsInput;
  {
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end()) return;
    connection = found->second.get();
    if (events & EPOLLOUT) flushLocked(*connection);
    wantsInput = wantsInputLocked(*connection);
  }
  if (wantsInput && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    readFrom(*connection);
  } else if (events & (EPOLLHUP | EPOLLERR)) {
    // The peer is gone while its reply is pending: nothing can be delivered any more.
    closeConnection(id);
  }
}

void StreamListener::Impl::readFrom(Connection& connection) {
  static thread_local std::unique_ptr<char[]> chunk(new char[kReadSize]);
  ssize_t count = ::recv(connection.fd.get(), chunk.get(), kReadSize, 0);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  ConnectionState state;
  {
    std::lock_guard lock(mutex);
    state = connection.state;
    // A peer that shut its side after its requests still reads their replies.
    bool owed = state == ConnectionState::closing ||
                (state == ConnectionState::reading && requestsOutstandingLocked(connection));
    if (count == 0 && owed) {
      connection.inputEnded = true;
      updateInterestLocked(connection);
      return;
    }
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
    if (connection.bodySince) connection.bodyBytes += static_cast<std::uint64_t>(count);
  }
  handle(connection, static_cast<std::size_t>(count));
}

void StreamListener::Impl::handle(Connection& connection, std::size_t freshBytes) {
  ReadOutcome outcome = ReadOutcome::close;
  try {
    outcome = handler(connection.id, connection.input, freshBytes);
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
  if (outcome != ReadOutcome::keepReading && connection.sendingHead) {
    connection.sendingHead = false;
    if (outcome == ReadOutcome::readBody) connection.bodySince = Clock::now();
  }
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

// The handlers owed a call because a request finished while others waited in their input.
void StreamListener::Impl::resumeHandlers() {
  std::vector<ConnectionID> owed;
  {
    std::lock_guard lock(mutex);
    owed.swap(resumes);
  }
  for (ConnectionID id : owed) {
    Connection* connection = nullptr;
    {
      std::lock_guard lock(mutex);
      auto found = connections.find(id);
      if (found == connections.end()) continue;
      connection = found->second.get();
      connection->resumePending = false;
      if (connection->state != ConnectionState::reading) connection = nullptr;
    }
    if (connection && !connection->input.empty()) handle(*connection, 0);
    // The handler may have closed it, dispatched more, or left nothing for a peer that is done.
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end()) continue;
    closeIfDrainedLocked(*found->second);
    updateInterestLocked(*found->second);
  }
}

// Runs on the worker that ran a request of the connection.
void StreamListener::Impl::finished(ConnectionID id) {
  bool wakeLoop = false;
  {
    std::lock_guard lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end()) return;
    Connection& connection = *found->second;
    --connection.inFlight;
    if (connection.dispatchRefused) {
      connection.dispatchRefused = false;
      connection.resumePending = true;
      resumes.push_back(id);
      wakeLoop = true;
    } else if (closeIfDrainedLocked(connection)) {
      wakeLoop = true;
    } else if (connection.inFlight == 0 && connection.state == ConnectionState::reading) {
      // Its deadlines count again from now on; the loop may be sleeping without one.
      wakeLoop = options.idleTimeout || options.headTimeout || options.minimumBodyRate;
    }
    updateInterestLocked(connection);
  }
  if (wakeLoop) wake();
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
    if (connection->state != ConnectionState::lingering) countDownLocked();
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
    if (acceptBackingOff && now >= acceptResumesAt) {
      acceptBackingOff = false;
      updateListenerLocked();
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
  if (acceptBackingOff) consider(acceptResumesAt);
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
    // A connection with its full share of requests in flight is not read: its peer waits,
    // rather than the agent queueing whatever it pipelines.
    case ConnectionState::reading:
      return !connection.inputEnded && !connection.resumePending && connection.inFlight < options.maxRequestsInFlight;
    case ConnectionState::lingering:
      return true;
    case ConnectionState::closing:
      return !connection.inputEnded;
    case ConnectionState::paused:
      return false;
  }
  return false;
}

bool StreamListener::Impl::requestsOutstandingLocked(const Connection& connection) const {
  return connection.inFlight > 0 || connection.dispatchRefused || connection.resumePending;
}

// When the connection is given up: a request that stalls, a final reply the peer stops taking,
// a lingering close. A connection waiting for replies to its requests waits however long the
// work takes.
std::optional<Clock::time_point> StreamListener::Impl::deadlineLocked(const Connection& connection) const {
  switch (connection.state) {
    case ConnectionState::reading:
      return readingDeadlineLocked(connection);
    case ConnectionState::closing:
      if (options.idleTimeout) return connection.lastActivity + *options.idleTimeout;
      return std::nullopt;
    case ConnectionState::lingering:
      return connection.lingerSince + options.lingerTime;
    case ConnectionState::paused:
      return std::nullopt;
  }
  return std::nullopt;
}

// The earliest of the idle time, the head's deadline and the body's minimum rate. A head's
// deadline runs from accept, so a byte now and then cannot stretch it; the rate is an average
// since the head ended, so a body may pause as long as it came fast enough before.
std::optional<Clock::time_point> StreamListener::Impl::readingDeadlineLocked(const Connection& connection) const {
  if (requestsOutstandingLocked(connection)) return std::nullopt;
  std::optional<Clock::time_point> earliest;
  auto consider = [&](Clock::time_point deadline) {
    if (!earliest || deadline < *earliest) earliest = deadline;
  };
  if (options.idleTimeout) consider(connection.lastActivity + *options.idleTimeout);
  if (connection.sendingHead && options.headTimeout) consider(connection.acceptedAt + *options.headTimeout);
  if (connection.bodySince && options.minimumBodyRate && options.minimumBodyRate->bytesPerSecond > 0) {
    const MinimumRate& rate = *options.minimumBodyRate;
    auto earned = std::chrono::milliseconds(connection.bodyBytes * 1000 / rate.bytesPerSecond);
    consider(*connection.bodySince + std::max<std::chrono::milliseconds>(rate.grace, earned));
  }
  return earliest;
}

// A peer that ended its input gets the replies to what it sent, then the end of the stream.
// True when the connection moved on to closing.
bool StreamListener::Impl::closeIfDrainedLocked(Connection& connection) {
  if (connection.state != ConnectionState::reading || !connection.inputEnded || requestsOutstandingLocked(connection))
    return false;
  connection.state = ConnectionState::closing;
  connection.lastActivity = Clock::now();
  flushLocked(connection);
  return true;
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
  countDownLocked();
  ::shutdown(connection.fd.get(), how);
}

// A connection stops counting: a peer waiting in the backlog may come in.
void StreamListener::Impl::countDownLocked() {
  --active;
  if (acceptFull) {
    acceptFull = false;
    updateListenerLocked();
  }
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

void StreamListener::Impl::updateListenerLocked() {
  if (!listenFD) return;
  epoll_event event{};
  event.events = acceptBackingOff || acceptFull ? 0u : std::uint32_t(EPOLLIN);
  event.data.u64 = kListenerKey;
  ::epoll_ctl(epollFD.get(), EPOLL_CTL_MOD, listenFD.get(), &event);
}

StreamListener::StreamListener(Options options, ReadHandler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

StreamListener::~StreamListener() { stop(); }

void StreamListener::startTCP(std::uint16_t port) {
  std::lock_guard guard(impl_->lifecycle);
  if (impl_->started || impl_->stopping) throw Error("POSIX", EISCONN, "listener already started");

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
  impl_->started = true;
  impl_->startTurns();
}

void StreamListener::startUnix(const std::filesystem::path& path) {
  std::lock_guard guard(impl_->lifecycle);
  if (impl_->started || impl_->stopping) throw Error("POSIX", EISCONN, "listener already started");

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
  impl_->started = true;
  impl_->startTurns();
}

void StreamListener::stop() {
  std::lock_guard guard(impl_->lifecycle);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping = true;
  impl_->wake();
  // On the loop itself (the last owner let go inside a callback) the loop finishes the
  // shutdown as soon as the callback returns; its threads keep their own reference to the state.
  if (tLoopHolder == impl_.get()) return;
  {
    std::unique_lock lock(impl_->turnMutex);
    impl_->loopDone.wait(lock, [&] { return impl_->loopEnded; });
  }
  if (tRunsDispatchedWork) return;  // the work that asked would wait for itself
  std::unique_lock lock(impl_->dispatchedMutex);
  impl_->dispatchedDone.wait_for(lock, impl_->options.dispatchedWorkWait,
                                 [&] { return impl_->dispatchedRunning == 0; });
}

bool StreamListener::send(ConnectionID id, std::string_view bytes, bool closeAfterSend) {
  return queueOutput(id, closeAfterSend, [bytes](std::string& output) { output.append(bytes); });
}

bool StreamListener::sendOwned(ConnectionID id, std::string&& bytes, bool closeAfterSend) {
  return queueOutput(id, closeAfterSend, [&bytes](std::string& output) {
    if (output.empty()) output = std::move(bytes);
    else output.append(bytes);
  });
}

bool StreamListener::queueOutput(ConnectionID id, bool closeAfterSend,
                                 const std::function<void(std::string&)>& append) {
  bool retired = false;
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->connections.find(id);
    if (found == impl_->connections.end()) return false;
    Connection& connection = *found->second;
    if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering) return false;
    append(connection.output);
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

bool StreamListener::dispatch(ConnectionID id, std::function<void()> work) {
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->connections.find(id);
    if (found == impl_->connections.end()) return false;
    Connection& connection = *found->second;
    if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering) return false;
    if (connection.inFlight >= impl_->options.maxRequestsInFlight) {
      connection.dispatchRefused = true;
      return false;
    }
    ++connection.inFlight;
    impl_->updateInterestLocked(connection);
  }
  {
    std::lock_guard lock(impl_->dispatchedMutex);
    ++impl_->dispatchedRunning;
  }
  std::function<void()> request = [impl = impl_, id, work = std::move(work)]() mutable {
    tRunsDispatchedWork = true;
    {
      // What the work captured goes with it, before it counts as finished: a stop that waited
      // for it must find every reference it held let go.
      std::function<void()> job;
      job.swap(work);
      try {
        job();
      } catch (...) {
        // The request answers for itself; its slot is given back whatever happened.
      }
    }
    tRunsDispatchedWork = false;
    impl->finished(id);
    {
      std::lock_guard lock(impl->dispatchedMutex);
      --impl->dispatchedRunning;
    }
    impl->dispatchedDone.notify_all();
  };
  if (impl_->mayRunOwnRequest()) {
    impl_->ownRequest = std::move(request);
    return true;
  }
  impl_->workers.spawnDetached([request = std::move(request)](std::stop_token) mutable { request(); });
  return true;
}

long StreamListener::activeConnections() const { return impl_->active.load(); }

std::uint16_t StreamListener::localPort() const { return impl_->port; }

}  // namespace quorlin::platform
