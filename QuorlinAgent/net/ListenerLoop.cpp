#include "QuorlinAgent/net/ListenerLoop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::net {
namespace {

// How long the loop may be left to a request its own thread runs before the standby thread
// takes it over. Not much shorter: a timer set to expire before the next scheduler tick is
// programmed into the hardware, which costs a virtual machine more than a small request.
constexpr auto kStandbyGrace = std::chrono::milliseconds(2);
constexpr int kEventsPerRound = 64;

// The loop this thread is running, if any.
thread_local const ListenerLoop* tLoopHolder = nullptr;

}  // namespace

ListenerLoop::ListenerLoop() {
  epollFD_ = platform::FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (!epollFD_) throw platform::systemError("epoll_create1", errno);
  wakeFD_ = platform::FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFD_) throw platform::systemError("eventfd", errno);
  if (!add(wakeFD_.get(), kWakeKey, EPOLLIN)) throw platform::systemError("epoll_ctl", errno);
}

bool ListenerLoop::add(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return ::epoll_ctl(epollFD_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool ListenerLoop::modify(int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return ::epoll_ctl(epollFD_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void ListenerLoop::remove(int fd) { ::epoll_ctl(epollFD_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void ListenerLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFD_.get(), &one, sizeof(one));
}

void ListenerLoop::start(const std::string& threadName, Callbacks callbacks, const std::shared_ptr<void>& keepAlive) {
  standbyTimer_ = platform::FileDescriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (!standbyTimer_) throw platform::systemError("timerfd_create", errno);
  callbacks_ = std::move(callbacks);
  {
    std::lock_guard lock(turnMutex_);
    started_ = true;
  }
  for (int i = 0; i < 2; ++i) std::thread([this, threadName, keepAlive] { takeTurns(threadName, keepAlive); }).detach();
}

bool ListenerLoop::stop() {
  stopping_ = true;
  wake();
  // On the loop itself (the last owner let go inside a callback) the loop closes down as soon
  // as the callback returns; its threads keep their own reference to the owner.
  if (holdsLoop()) return false;
  std::unique_lock lock(turnMutex_);
  loopDone_.wait(lock, [&] { return !started_ || loopEnded_; });
  return true;
}

bool ListenerLoop::holdsLoop() const { return tLoopHolder == this; }

ListenerLoop::PlayedTurn::PlayedTurn(const ListenerLoop& loop) : before_(tLoopHolder) {
  assert(!loop.started_);
  tLoopHolder = &loop;
}

ListenerLoop::PlayedTurn::~PlayedTurn() { tLoopHolder = before_; }

bool ListenerLoop::keepForThisThread(std::function<void()>& request) {
  if (!holdsLoop() || ownRequest_) return false;
  {
    std::lock_guard lock(turnMutex_);
    if (!standingBy_ || loopEnded_) return false;
  }
  ownRequest_ = std::move(request);
  return true;
}

// Arms the standby's timer, or disarms it for a zero time.
void ListenerLoop::setStandbyTimer(std::chrono::nanoseconds after) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
  ::timerfd_settime(standbyTimer_.get(), 0, &when, nullptr);
}

void ListenerLoop::takeTurns(const std::string& threadName, const std::shared_ptr<void>& keepAlive) {
  if (!threadName.empty()) ::pthread_setname_np(::pthread_self(), threadName.substr(0, 15).c_str());
  bool holding = false;
  for (;;) {
    if (!holding) {
      {
        std::lock_guard lock(turnMutex_);
        if (loopEnded_) return;
        holding = !loopHeld_;
        loopHeld_ = true;
        standingBy_ = !holding;
      }
      if (!holding) {
        std::uint64_t expiries;
        [[maybe_unused]] auto read = ::read(standbyTimer_.get(), &expiries, sizeof expiries);
        std::lock_guard lock(turnMutex_);
        standingBy_ = false;
        continue;
      }
    }
    tLoopHolder = this;
    bool ended = !runRounds();
    tLoopHolder = nullptr;
    if (ended) {
      {
        std::lock_guard lock(turnMutex_);
        loopEnded_ = true;
        loopHeld_ = false;
      }
      setStandbyTimer(std::chrono::nanoseconds(1));  // the standby wakes, and leaves
      loopDone_.notify_all();
      return;
    }
    std::function<void()> request = std::exchange(ownRequest_, nullptr);
    {
      std::lock_guard lock(turnMutex_);
      loopHeld_ = false;
    }
    setStandbyTimer(kStandbyGrace);
    request();
    setStandbyTimer(std::chrono::nanoseconds(0));
    std::lock_guard lock(turnMutex_);
    // Taken over meanwhile: this thread stands by from now on.
    holding = !loopHeld_ && !loopEnded_;
    if (holding) loopHeld_ = true;
  }
}

bool ListenerLoop::runRounds() {
  static thread_local std::vector<epoll_event> events(kEventsPerRound);
  while (!stopping_.load()) {
    int count = ::epoll_wait(epollFD_.get(), events.data(), static_cast<int>(events.size()), callbacks_.timeout());
    if (count < 0 && errno != EINTR) break;
    rounds_.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < count && !stopping_.load(); ++i) {
      std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t value;
        [[maybe_unused]] auto read = ::read(wakeFD_.get(), &value, sizeof(value));
      } else {
        callbacks_.ready(key, events[i].events);
      }
    }
    callbacks_.afterRound();
    if (ownRequest_) return true;
  }
  callbacks_.closeDown();
  return false;
}

}  // namespace quorlin::net
