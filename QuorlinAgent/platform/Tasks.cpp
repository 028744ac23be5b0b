#include "QuorlinAgent/platform/Tasks.h"

#include <pthread.h>

#include <cassert>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorlin::platform {
namespace {

thread_local std::stop_token tStopToken;

constexpr auto kIdleLifetime = std::chrono::seconds(30);

// The longest thread name Linux keeps, without its terminating zero.
constexpr std::size_t kThreadNameBytes = 15;

}  // namespace

void Task::cancel() {
  if (state_) state_->stop.request_stop();
}

bool Task::isCancelled() const { return state_ && state_->stop.stop_requested(); }

void Task::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->finished.wait(lock, [&] { return state_->done; });
}

bool Task::waitFor(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->finished.wait_for(lock, timeout, [&] { return state_->done; });
}

struct TaskPool::Impl {
  struct Job {
    std::function<void(std::stop_token)> body;
    TaskLocals::Snapshot locals;
    std::shared_ptr<Task::State> state;
  };

  // A worker waiting for work, on its own thread's stack while it waits: the next job is handed to
  // it and it alone is woken.
  struct Waiting {
    std::condition_variable wake;
    std::optional<Job> job;
  };

  std::mutex mutex;
  std::condition_variable drained;
  // Told whenever a worker becomes idle.
  std::condition_variable settled;
  // Jobs that found every worker busy and the pool full, in the order they came. Never any while a
  // worker waits.
  std::deque<Job> jobs;
  // The idle workers, the one that went idle last at the back: it takes the next job. A series of
  // jobs one after another then runs on one thread, whose heap and caches are warm, however many
  // workers a burst left idle, and those idle longest go away once their lifetime is over.
  std::vector<Waiting*> idle;
  std::size_t workers = 0;
  std::size_t maxWorkers = std::numeric_limits<std::size_t>::max();
  std::string workerName;
  bool stopping = false;

  // No job runs or waits. Under `mutex`.
  bool idleLocked() const { return jobs.empty() && idle.size() == workers; }

  void workerLoop() {
    if (!workerName.empty()) ::pthread_setname_np(::pthread_self(), workerName.substr(0, kThreadNameBytes).c_str());
    std::unique_lock lock(mutex);
    for (;;) {
      std::optional<Job> job;
      if (!jobs.empty()) {
        job = std::move(jobs.front());
        jobs.pop_front();
      } else if (!stopping) {
        Waiting waiting;
        idle.push_back(&waiting);
        settled.notify_all();
        waiting.wake.wait_for(lock, kIdleLifetime, [&] { return stopping || waiting.job.has_value(); });
        if (waiting.job) job = std::move(waiting.job);
        else std::erase(idle, &waiting);
      }
      // No job handed before the worker's idle lifetime ran out, or the pool stops: none is queued
      // either, since a job queues only while no worker waits and a stopping pool's workers take
      // every queued job before they end.
      if (!job) {
        assert(jobs.empty());
        break;
      }
      lock.unlock();
      run(*job);
      job.reset();
      lock.lock();
    }
    --workers;
    drained.notify_all();
  }

  static void run(Job& job) {
    TaskLocals::install(std::move(job.locals));
    tStopToken = job.state->stop.get_token();
    try {
      job.body(tStopToken);
    } catch (...) {
      // A job reports its own failures; one that escapes must not take the process down.
    }
    tStopToken = {};
    TaskLocals::install(nullptr);
    job.body = nullptr;
    {
      std::lock_guard guard(job.state->mutex);
      job.state->done = true;
    }
    job.state->finished.notify_all();
  }
};

TaskPool::TaskPool() : impl_(std::make_unique<Impl>()) {}

TaskPool::TaskPool(std::size_t maxWorkers, std::string workerName) : impl_(std::make_unique<Impl>()) {
  impl_->maxWorkers = maxWorkers > 0 ? maxWorkers : 1;
  impl_->workerName = std::move(workerName);
}

TaskPool::~TaskPool() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopping = true;
  for (Impl::Waiting* waiting : impl_->idle) waiting->wake.notify_one();
  impl_->drained.wait(lock, [&] { return impl_->workers == 0; });
}

bool TaskPool::isIdle() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idleLocked();
}

bool TaskPool::waitUntilIdle(std::chrono::milliseconds within) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->settled.wait_for(lock, within, [&] { return impl_->idleLocked(); });
}

TaskPool& TaskPool::shared() {
  // Never destroyed: detached jobs may still run while the process exits. Elastic like
  // TaskPool(), with a name so that a thread list tells its workers from the bounded pools'.
  static TaskPool* pool = new TaskPool(std::numeric_limits<std::size_t>::max(), kSharedWorkerName);
  return *pool;
}

Task TaskPool::spawn(std::function<void(std::stop_token)> job) {
  return enqueue(std::move(job), TaskLocals::current());
}

Task TaskPool::spawnDetached(std::function<void(std::stop_token)> job) { return enqueue(std::move(job), nullptr); }

Task TaskPool::enqueue(std::function<void(std::stop_token)> body, TaskLocals::Snapshot locals) {
  auto state = std::make_shared<Task::State>();
  std::lock_guard lock(impl_->mutex);
  Impl::Job job{std::move(body), std::move(locals), state};
  if (!impl_->idle.empty()) {
    Impl::Waiting* next = impl_->idle.back();
    impl_->idle.pop_back();
    next->job = std::move(job);
    // Under the lock: the worker's record lives only as long as it waits.
    next->wake.notify_one();
    return Task(state);
  }
  impl_->jobs.push_back(std::move(job));
  if (impl_->workers < impl_->maxWorkers) {
    ++impl_->workers;
    try {
      std::thread([impl = impl_.get()] { impl->workerLoop(); }).detach();
    } catch (...) {
      // No thread to be had: the job waits for a worker that finishes, or, with none, is not taken.
      --impl_->workers;
      if (impl_->workers == 0) {
        impl_->jobs.pop_back();
        throw;
      }
    }
  }
  // Otherwise every worker is busy and the pool is full: the first to finish takes the job.
  return Task(state);
}

std::stop_token currentStopToken() { return tStopToken; }

bool isCurrentTaskCancelled() { return tStopToken.stop_requested(); }

StopTokenScope::StopTokenScope(std::stop_token token) : previous_(std::exchange(tStopToken, std::move(token))) {}

StopTokenScope::~StopTokenScope() { tStopToken = std::move(previous_); }

bool sleepFor(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quorlin::platform
