#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::platform {

// The time a serial queue's delayed jobs wait on: the steady clock in the agent, a virtual one
// in tests, so that no test sleeps for a back-off.
class Timebase {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Timebase() = default;
  virtual TimePoint now() const = 0;
  // A virtual clock moves only when told: it calls `moved` after each move, and queues waiting
  // on it wait for that call instead of for the wall of time. The steady clock never calls it.
  virtual bool isVirtual() const { return false; }
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps the function it is given
  virtual Subscription onMove(std::function<void()> moved) { return {}; }

  static std::shared_ptr<Timebase> steady();
};

// A named serial queue: jobs run one at a time, in the order they were posted (delayed jobs
// when they fall due), on one thread of the queue's own. State touched only from its jobs needs
// no lock. Destruction runs no further job and waits for the one running; a job must not
// destroy its own queue.
//
//   SerialQueue state("com.quorlin.lumtara.push-triggers");
//   state.async([&] { online = true; });
//   auto retry = state.asyncAfter(std::chrono::seconds(30), [&] { fire(); });
//   retry.cancel();
class SerialQueue {
 public:
  class DelayedJob;

  explicit SerialQueue(std::string label, std::shared_ptr<Timebase> timebase = Timebase::steady());
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Any thread; returns at once.
  void async(std::function<void()> job);
  // Runs `job` once `delay` has passed on the timebase, unless cancelled first.
  DelayedJob asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> job);
  // Posts `job` and waits until it ran: every job posted before it has run too. Never from a
  // job of this queue.
  void sync(const std::function<void()>& job);

  // True on the queue's own thread.
  bool isCurrent() const;
  const std::string& label() const { return label_; }

  struct Impl;

 private:
  std::string label_;
  std::shared_ptr<Impl> impl_;
  std::thread worker_;
};

// A delayed job's handle. Cancelling a job that has run or is running does nothing; after
// cancel() returns a job not yet started never runs. Dropping the handle does not cancel.
class SerialQueue::DelayedJob {
 public:
  DelayedJob() = default;
  DelayedJob(std::weak_ptr<Impl> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}
  void cancel();
  bool valid() const { return id_ != 0; }

 private:
  std::weak_ptr<Impl> queue_;
  std::uint64_t id_ = 0;
};

}  // namespace quorlin::platform
