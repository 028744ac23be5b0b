/*
 * Runs jobs one at a time, in posting order, on a thread of its own. Delayed jobs wait in a map
 * ordered by deadline and join the job list once the timebase reaches them. Impl holds all state
 * under one mutex and is shared by the queue, its thread, DelayedJob handles and the timebase's
 * move callback. Handles and the callback keep only weak references, so they do nothing after the
 * queue is gone. Destruction stops the loop, drops pending work, and joins the thread unless it
 * runs on it.
 */
#include "QuorlinAgent/platform/SerialQueue.h"

#include <pthread.h>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quorlin::platform {

namespace {

class SteadyTimebase : public Timebase {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

// One steady timebase for the whole process, made at its first use.
std::shared_ptr<Timebase> Timebase::steady() {
  static auto shared = std::make_shared<SteadyTimebase>();
  return shared;
}

struct SerialQueue::Impl {
  std::shared_ptr<Timebase> timebase;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  // Delayed jobs by (deadline, id): equal deadlines run in the order they were scheduled.
  std::map<std::pair<Timebase::TimePoint, std::uint64_t>, std::function<void()>> timers;
  // Maps each id to its deadline so cancel can rebuild a timer's (deadline, id) key from the id
  // alone.
  std::map<std::uint64_t, Timebase::TimePoint> deadlines;
  std::uint64_t nextID = 1;
  bool stopping = false;
  std::thread::id worker;
  Subscription moved;

  void run() {
    std::unique_lock lock(mutex);
    worker = std::this_thread::get_id();
    while (!stopping) {
      auto now = timebase->now();
      // Due timers go to the back of the job list, behind jobs posted earlier.
      while (!timers.empty() && timers.begin()->first.first <= now) {
        auto due = timers.begin();
        deadlines.erase(due->first.second);
        jobs.push_back(std::move(due->second));
        timers.erase(due);
      }
      if (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        // The lock is released while the job runs, so the job can post to this queue.
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the next one runs
        lock.lock();
        continue;
      }
      // A virtual timebase's deadlines mean nothing to the real clock, so the loop sleeps until
      // notified. The onMove callback then wakes it to check the timers again.
      if (timers.empty() || timebase->isVirtual()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, timers.begin()->first.first);
      }
    }
  }
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Timebase> timebase)
    : label_(std::move(label)), impl_(std::make_shared<Impl>()) {
  impl_->timebase = std::move(timebase);
  std::weak_ptr<Impl> weak = impl_;
  impl_->moved = impl_->timebase->onMove([weak] {
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mutex);
      impl->wake.notify_all();
    }
  });
  // The constructor waits on this, so the worker's id is recorded before it returns. The wait also
  // keeps the local promise alive until the thread has set it.
  std::promise<void> started;
  worker_ = std::thread([impl = impl_, &started] {
    {
      std::lock_guard lock(impl->mutex);
      impl->worker = std::this_thread::get_id();
    }
    started.set_value();
    impl->run();
  });
  // Thread names hold 15 bytes; the end of a reversed-domain label says the most.
  auto name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  // For example, "com.example.app.network" (23 bytes) keeps its last 15: "ple.app.network".
  pthread_setname_np(worker_.native_handle(), name.c_str());
  started.get_future().wait();
}

SerialQueue::~SerialQueue() {
  // Dropping the move subscription first stops wake-ups from the timebase during shutdown.
  impl_->moved.reset();
  // Jobs never run are destroyed outside the lock: what they hold may post on the queue.
  std::deque<std::function<void()>> dropped;
  std::map<std::pair<Timebase::TimePoint, std::uint64_t>, std::function<void()>> droppedTimers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->jobs);
    droppedTimers.swap(impl_->timers);
    impl_->deadlines.clear();
    impl_->wake.notify_all();
  }
  // The job running now finishes first; a queue released from its own job cannot wait for
  // itself, and its thread ends right after that job.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void SerialQueue::async(std::function<void()> job) {
  std::lock_guard lock(impl_->mutex);
  // After destruction has begun, a job is dropped without running.
  if (impl_->stopping) return;
  impl_->jobs.push_back(std::move(job));
  impl_->wake.notify_all();
}

SerialQueue::DelayedJob SerialQueue::asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> job) {
  std::lock_guard lock(impl_->mutex);
  // Ids only grow, so timers with one deadline keep their scheduling order and a cancelled id is
  // never reused.
  auto id = impl_->nextID++;
  auto deadline = impl_->timebase->now() + delay;
  impl_->timers.emplace(std::make_pair(deadline, id), std::move(job));
  impl_->deadlines.emplace(id, deadline);
  impl_->wake.notify_all();
  return DelayedJob(impl_, id);
}

void SerialQueue::sync(const std::function<void()>& job) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    // The caller's job is captured by reference, which holds because sync blocks on `finished`
    // until this wrapper has run.
    impl_->jobs.push_back([&job, done] {
      job();
      done->set_value();
    });
    impl_->wake.notify_all();
  }
  finished.wait();
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lock(impl_->mutex);
  // True only on the worker thread, that is, inside one of this queue's jobs.
  return impl_->worker == std::this_thread::get_id();
}

// Does nothing when the queue is gone or the timer is already due: the run loop erases the
// deadline when it moves a timer to the job list, so that job still runs.
void SerialQueue::DelayedJob::cancel() {
  auto impl = queue_.lock();
  if (!impl) return;
  std::lock_guard lock(impl->mutex);
  auto found = impl->deadlines.find(id_);
  if (found == impl->deadlines.end()) return;
  impl->timers.erase(std::make_pair(found->second, id_));
  impl->deadlines.erase(found);
}

}  // namespace quorlin::platform
