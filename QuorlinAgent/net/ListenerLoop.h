#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::net {

// The event loop under a StreamListener: one epoll set with a wake-up descriptor, standing in
// for the transport's serial queue. It knows descriptors only by the keys they were added with.
//
// Two threads take turns at the loop. A request read by the loop would otherwise wait for a
// sleeping worker to be woken and scheduled, which costs more than most requests. Instead, while
// the other thread stands by, the thread holding the loop may keep one request, leave the loop,
// run it itself and then take the loop back. Waking the standby for each request would cost as
// much again, so it is woken only by a timer: when the request runs past a short grace, the
// standby takes the loop over.
class ListenerLoop {
 public:
  // The loop's own descriptor; callers add theirs with other keys.
  static constexpr std::uint64_t kWakeKey = 0;

  // All run on the thread holding the loop, one at a time.
  struct Callbacks {
    // A descriptor is ready: its key and the epoll events.
    std::function<void(std::uint64_t key, std::uint32_t events)> ready;
    // After every round of ready descriptors, wake-up or timeout.
    std::function<void()> afterRound;
    // Milliseconds until afterRound must run even without an event; -1 for no such time.
    std::function<int()> timeout;
    // Once, when the loop ends; stop() returns to callers on other threads only after it.
    std::function<void()> closeDown;
  };

  // Makes the epoll set and the wake-up descriptor; throws platform::Error.
  ListenerLoop();
  ListenerLoop(const ListenerLoop&) = delete;
  ListenerLoop& operator=(const ListenerLoop&) = delete;

  // Watches `fd` under `key` for `events` (level-triggered). Any thread. False when epoll refused.
  bool add(int fd, std::uint64_t key, std::uint32_t events);
  bool modify(int fd, std::uint64_t key, std::uint32_t events);
  void remove(int fd);

  // Starts the two threads, named `threadName`. They hold `keepAlive` (the owner of this loop)
  // until the loop has ended, so that an owner let go from inside a callback ends cleanly.
  // Throws platform::Error when the standby timer cannot be made.
  void start(const std::string& threadName, Callbacks callbacks, const std::shared_ptr<void>& keepAlive);

  // Ends the loop: closeDown runs once the current round is over. Returns once that is done, but
  // right away when called on the loop's own thread (false then). Idempotent; true when the loop
  // never started.
  bool stop();

  // Brings the loop out of its wait for a round of afterRound. Any thread.
  void wake();
  // Rounds the loop has made so far, each one wait for events: a loop with nothing to do makes
  // none. Any thread.
  std::uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }

  // Whether the calling thread holds the loop now: the moves only the loop's holder may make
  // (a connection's input, its end) assert it.
  bool holdsLoop() const;

  // The calling thread holds a loop that was never started until the scope ends, as a caller that
  // drives the loop's side by hand does (a connection table under test). Not for a started loop.
  class PlayedTurn {
   public:
    explicit PlayedTurn(const ListenerLoop& loop);
    ~PlayedTurn();
    PlayedTurn(const PlayedTurn&) = delete;
    PlayedTurn& operator=(const PlayedTurn&) = delete;

   private:
    const ListenerLoop* before_;
  };

  // From a callback: takes `request` for the thread holding the loop, which runs it once it has
  // left the loop, when the other thread stands by to take the loop over should it run long.
  // False, leaving `request` as it was, when it must run elsewhere.
  bool keepForThisThread(std::function<void()>& request);

 private:
  void takeTurns(const std::string& threadName, const std::shared_ptr<void>& keepAlive);
  bool runRounds();  // false once the loop ended; true when it left to run its own request
  void setStandbyTimer(std::chrono::nanoseconds after);

  platform::FileDescriptor epollFD_;
  platform::FileDescriptor wakeFD_;
  platform::FileDescriptor standbyTimer_;  // a timerfd: its expiry hands a left loop to the standby
  Callbacks callbacks_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> rounds_{0};

  std::mutex turnMutex_;
  std::condition_variable loopDone_;  // loopEnded_ became true
  bool started_ = false;
  bool loopHeld_ = false;
  bool loopEnded_ = false;            // closed down; no turn comes any more
  bool standingBy_ = false;           // the other thread waits on the timer
  std::function<void()> ownRequest_;  // loop holder only: run once it has left the loop
};

}  // namespace quorlin::net
