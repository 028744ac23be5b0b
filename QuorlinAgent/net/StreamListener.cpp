#include "QuorlinAgent/net/StreamListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "QuorlinAgent/net/StreamListenerImpl.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/MemoryRelease.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/UnixSocket.h"

namespace quorlin::net {
namespace {

using platform::FileDescriptor;

// After accept fails for lack of descriptors or memory, the listener rests this long instead
// of spinning on a socket that stays readable.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Accepts per turn of the loop: between turns the loop reads the connections it has just
// accepted, so that their heads are looked at before the next are let in.
constexpr int kAcceptBatch = 16;
ConnectionDeadlines deadlinesOf(const StreamListener::Options& options) {
  ConnectionDeadlines::Rules rules{options.idleTimeout,     options.headTimeout, options.headTimeoutAtCap,
                                   options.minimumBodyRate, options.lingerTime,  options.idleGivesWayAtCap};
  rules.stalledReader = options.requests.stalledReaderBound;
  return ConnectionDeadlines(rules);
}

ConnectionTable::Limits limitsOf(const StreamListener::Options& options) {
  return {static_cast<const ConnectionLimits&>(options), options.ended != nullptr};
}

int millisecondsUntil(ListenerClock::time_point deadline, ListenerClock::time_point now) {
  if (deadline <= now) return 0;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

}  // namespace

StreamListener::Impl::Impl(Options options, ReadHandler handler)
    : options(std::move(options)),
      handler(std::move(handler)),
      workers(this->options.requests.workers ? *this->options.requests.workers : platform::TaskPool::shared()),
      table(loop, limitsOf(this->options), deadlinesOf(this->options), this->options.requests.budget),
      handBackSchedule(this->options.requests.handBack.settled, this->options.requests.handBack.atLatest) {}

void StreamListener::Impl::begin(FileDescriptor listener) {
  if (!loop.add(listener.get(), ConnectionTable::kListenerKey, EPOLLIN))
    throw platform::systemError("epoll_ctl", errno);
  table.watchListener(listener.get());
  listenFD = std::move(listener);
  ListenerLoop::Callbacks callbacks;
  callbacks.ready = [this](std::uint64_t key, std::uint32_t events) {
    if (key == ConnectionTable::kListenerKey) acceptAll();
    else serve(key, events);
  };
  callbacks.afterRound = [this] { afterRound(); };
  callbacks.timeout = [this] { return timeout(); };
  callbacks.closeDown = [this] { closeDown(); };
  loop.start(options.queueLabel, std::move(callbacks), shared_from_this());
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
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      table.backOff(ListenerClock::now() + kAcceptBackoff);
    return;
  }
}

// Below the cap, or brought below it by closing a connection past its head deadline at the
// cap: a peer that trickles its head must not keep the user's own clients out. With nobody to
// close, accepting stops until a connection ends or one may be closed: accepting only to close
// at once would make a client retry in a tight loop and lose what it had written, where the
// backlog keeps it.
bool StreamListener::Impl::makeRoom() {
  ConnectionID evictee = 0;
  switch (table.room(ListenerClock::now(), evictee)) {
    case ConnectionTable::Room::free:
      return true;
    case ConnectionTable::Room::full:
      return false;
    case ConnectionTable::Room::evict:
      break;
  }
  // Only a peer actually waiting is worth a connection.
  pollfd pending{listenFD.get(), POLLIN, 0};
  if (::poll(&pending, 1, 0) != 1) return false;
  table.evict(evictee);
  return true;
}

bool StreamListener::Impl::peerAllowed(int fd) const {
  return !options.requiredPeerUID || platform::peerUserID(fd) == *options.requiredPeerUID;
}

void StreamListener::Impl::admit(FileDescriptor fd) {
  // Refused peers are closed before they count or are read from.
  if (!peerAllowed(fd.get())) return;
  table.admit(std::move(fd), ListenerClock::now());
}

void StreamListener::Impl::serve(ConnectionID id, std::uint32_t events) {
  // A peer that saw an earlier reply end may already be back: its owner learns first that the
  // earlier connection stopped counting.
  deliverEnded();
  if ((events & EPOLLRDHUP) && options.peerLeavingCancels && peerLeft(id)) return;
  auto wantsInput = table.ready(id, events & EPOLLOUT);
  if (!wantsInput) return;
  bool hungUp = (events & (EPOLLHUP | EPOLLERR)) != 0;
  if (hungUp && hangUp(id)) return;
  if (*wantsInput && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    if (StreamConnection* connection = table.find(id)) readFrom(*connection);
  } else if (hungUp) {
    // The peer of a connection no longer reading is gone while its reply is pending: nothing can
    // be delivered any more.
    table.close(id);
  }
}

// The protocols owed a call because a request finished while others waited in their input;
// connections past their deadlines; those that stopped counting.
void StreamListener::Impl::afterRound() {
  for (auto& request : table.takeUnparked()) submit(std::move(request));
  // A burst of replies gone is work ended on this thread, whose heap held their buffers.
  if (table.takeTrimDue()) workEnded();
  handBackIfDue(ListenerClock::now());
  // The drain begins before the resumes are paid: the lines that waited in a connection's input
  // for its turn are the protocol's to refuse in this very round.
  if (drainRequested.load() && !draining) beginDrain();
  for (ConnectionID id : table.takeResumes()) {
    if (table.resumeBegins(id)) {
      StreamConnection* connection = table.find(id);
      if (connection && connection->inputWaits()) handle(*connection, 0);
    }
    table.resumeEnds(id);
  }
  // Every line read so far is the protocol's: connections whose last request finished meanwhile
  // may be judged done now.
  table.closeAnswered();
  table.expire(ListenerClock::now());
  deliverEnded();
  if (draining) endDrainWhenDone();
}

void StreamListener::Impl::beginDrain() {
  draining = true;
  if (options.answersWhileDraining) takeInBacklog();
  table.drain();
  listenFD.reset();
  tellEnd(acceptingEnded);
}

// Peers that connected before the stop and still wait in the socket's backlog may have sent
// requests already, which closing the listening socket would drop unread. A Unix socket shut for
// reading refuses every connect from then on, so the backlog is emptied without a race and each
// peer taken in is drained like the others: what it sent is answered. (A TCP listener's shut
// resets its waiting peers instead: it is left as it is.)
void StreamListener::Impl::takeInBacklog() {
  if (!listenFD || ::shutdown(listenFD.get(), SHUT_RD) != 0) return;
  for (;;) {
    FileDescriptor fd(::accept4(listenFD.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      admit(std::move(fd));
      continue;
    }
    if (errno != EINTR && errno != ECONNABORTED) return;
  }
}

// Once every connection has closed the loop ends. At the drain's bound the requests still in
// flight are cut, and what the connections owe goes on being delivered; at the delivery's bound
// whatever is left is closed.
void StreamListener::Impl::endDrainWhenDone() {
  table.drain();
  auto now = ListenerClock::now();
  if (!table.empty() && !delivering && now >= drainDeadline) {
    delivering = true;
    auto cut = table.cut();
    for (auto& request : cut.parked) finishUnrun(request);
    if (cut.running > 0 && options.requests.cut) options.requests.cut(cut.running);
    table.drain();
  }
  if (!table.empty() && (!delivering || now < deliveryDeadline)) return;
  loop.stop();  // on the loop's own thread: the loop closes down after this round
}

void StreamListener::Impl::tellEnd(bool& step) {
  {
    std::lock_guard lock(endMutex);
    step = true;
  }
  endChanged.notify_all();
}

void StreamListener::Impl::deliverEnded() {
  if (!options.ended) return;
  for (ConnectionID id : table.takeEnded()) options.ended(id);
}

void StreamListener::Impl::workEnded(std::size_t heldBytes) {
  platform::workEnded(heldBytes);
  // Only the first work after a hand-back wakes the loop, to learn when the hand-back comes due;
  // the rest find the schedule armed and move nothing.
  if (handBackSchedule.workEnded(ListenerClock::now())) loop.wake();
}

void StreamListener::Impl::handBackIfDue(ListenerClock::time_point now) {
  if (!handBackSchedule.take(now, platform::lastWorkEnded())) return;
  const auto& release = options.requests.handBack.release;
  // What it kept for the next large call is given back once that call is as far behind as it may be.
  if (auto kept = release ? release() : platform::releaseFreeMemory()) handBackSchedule.again(*kept);
}

int StreamListener::Impl::timeout() const {
  auto next = table.nextDeadline();
  if (auto handBack = handBackSchedule.dueAt(platform::lastWorkEnded()); handBack && (!next || *handBack < *next))
    next = handBack;
  if (draining) {
    auto bound = delivering ? deliveryDeadline : drainDeadline;
    if (!next || bound < *next) next = bound;
  }
  return next ? millisecondsUntil(*next, ListenerClock::now()) : -1;
}

void StreamListener::Impl::closeDown() {
  table.closeAll();
  listenFD.reset();
  tellEnd(acceptingEnded);
  tellEnd(loopEnded);
}

StreamListener::StreamListener(Options options, ReadHandler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

StreamListener::~StreamListener() { stop(); }

void StreamListener::startTCP(std::uint16_t port) {
  std::lock_guard guard(impl_->lifecycle);
  if (impl_->started || impl_->stopped)
    throw platform::Error(platform::kPosixErrorDomain, EISCONN, "listener already started");

  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw platform::systemError("socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string where = "127.0.0.1:" + std::to_string(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    throw platform::systemError("bind " + where, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) throw platform::systemError("listen " + where, errno);
  socklen_t length = sizeof(address);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw platform::systemError("getsockname " + where, errno);

  impl_->port = ntohs(address.sin_port);
  impl_->begin(std::move(fd));
  impl_->started = true;
}

void StreamListener::startUnix(const std::filesystem::path& path) {
  std::lock_guard guard(impl_->lifecycle);
  if (impl_->started || impl_->stopped)
    throw platform::Error(platform::kPosixErrorDomain, EISCONN, "listener already started");

  const std::string& text = path.native();
  auto address = platform::unixSocketAddress(path);
  if (!address) throw platform::Error(platform::kPosixErrorDomain, ENAMETOOLONG, "socket path unusable: " + text);

  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw platform::systemError("socket", errno);
  // The socket file takes the socket's own mode when bind creates it, so it is never visible
  // with wider permissions, whatever the process umask; the chmod after bind makes sure.
  if (::fchmod(fd.get(), 0600) != 0) throw platform::systemError("fchmod " + text, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    throw platform::systemError("bind " + text, errno);
  auto fail = [&](const std::string& what) {
    int code = errno;
    ::unlink(text.c_str());
    return platform::systemError(what + " " + text, code);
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
}

void StreamListener::stopAccepting() {
  {
    std::lock_guard guard(impl_->lifecycle);
    if (!impl_->started || impl_->stopped) return;
    impl_->stopped = true;
    auto now = ListenerClock::now();
    impl_->drainDeadline = now + impl_->options.requests.drainBound;
    impl_->deliveryDeadline = now + std::max(impl_->options.requests.drainBound, impl_->options.requests.deliveryBound);
    impl_->drainRequested.store(true);
  }
  impl_->loop.wake();
  if (impl_->loop.holdsLoop()) return;  // the round under way closes it
  std::unique_lock lock(impl_->endMutex);
  impl_->endChanged.wait(lock, [&] { return impl_->acceptingEnded; });
}

void StreamListener::stop() {
  stopAccepting();
  ListenerClock::time_point deadline;
  {
    std::lock_guard guard(impl_->lifecycle);
    if (!impl_->started) return;
    deadline = impl_->drainDeadline;
  }
  if (impl_->loop.holdsLoop() || Impl::runningRequest) return;  // it would wait for itself
  {
    std::unique_lock lock(impl_->endMutex);
    impl_->endChanged.wait(lock, [&] { return impl_->loopEnded; });
  }
  // A request whose reply closed its connection may still be letting go of what it holds.
  std::unique_lock lock(impl_->dispatchedMutex);
  impl_->dispatchedDone.wait_until(lock, deadline, [&] { return impl_->dispatchedRunning == 0; });
}

bool StreamListener::send(ConnectionID id, std::string_view bytes, bool closeAfterSend) {
  return impl_->table.queue(id, closeAfterSend, std::string(bytes));
}

bool StreamListener::sendOwned(ConnectionID id, std::string&& bytes, bool closeAfterSend) {
  return impl_->table.queue(id, closeAfterSend, std::move(bytes));
}

bool StreamListener::sendFile(ConnectionID id, std::string head, FileDescriptor file, std::uint64_t length) {
  return impl_->table.queueFile(id, std::move(head), std::move(file), length);
}

bool StreamListener::draining() const {
  if (impl_->loop.holdsLoop() && impl_->lookSeesStopping) return *impl_->lookSeesStopping;
  return impl_->drainRequested.load();
}

bool StreamListener::refuses(ConnectionID connection) const { return draining() && !impl_->table.peerGone(connection); }

void StreamListener::limitBody(ConnectionID id, std::chrono::milliseconds within) {
  impl_->table.limitBody(id, ListenerClock::now() + within);
}

long StreamListener::activeConnections() const { return impl_->table.active(); }

std::size_t StreamListener::heldConnections() const { return impl_->table.held(); }

Holdings StreamListener::holdings() const { return impl_->table.ledger(); }

std::uint64_t StreamListener::loopRounds() const { return impl_->loop.rounds(); }

std::uint16_t StreamListener::localPort() const { return impl_->port; }

}  // namespace quorlin::net
