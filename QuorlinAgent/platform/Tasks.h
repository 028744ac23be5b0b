#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "QuorlinAgent/platform/TaskLocal.h"

namespace quorlin::platform {

// A handle on one job of the task pool: cancel it, wait for it. Dropping the handle neither
// cancels nor waits; the job runs to its end.
class Task {
 public:
  Task() = default;

  void cancel();
  bool isCancelled() const;
  // Blocks until the job has returned.
  void wait() const;
  // Waits at most `timeout`; true when the job has returned.
  bool waitFor(std::chrono::milliseconds timeout) const;
  bool valid() const { return state_ != nullptr; }

  struct State {
    std::stop_source stop;
    mutable std::mutex mutex;
    mutable std::condition_variable finished;
    bool done = false;
  };
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// An elastic pool of worker threads: idle workers are reused, the one idle the shortest first, a
// new one is made whenever all are busy, and workers idle for a while go away. Blocking inside a job is allowed.
//
// A bounded pool makes at most `maxWorkers` threads; jobs beyond them wait their turn in the
// order they came, so a flood of work costs queued jobs rather than threads. Its jobs must
// not wait for one another: a job that blocks until a later job of the same pool ran could
// wait forever. Its workers may carry a thread name of their own, so that a thread list tells
// them from the threads of the rest of the process.
class TaskPool {
 public:
  // The process's elastic pool for detached background work, never destroyed.
  static TaskPool& shared();
  // The thread name of the shared pool's workers.
  static constexpr const char* kSharedWorkerName = "quorlin.tasks";

  // A child task: it sees the task-local values of the spawning code.
  Task spawn(std::function<void(std::stop_token)> job);
  // A detached task: it starts with no task-local values.
  Task spawnDetached(std::function<void(std::stop_token)> job);

  TaskPool();
  // `workerName`: every worker's thread name; Linux keeps at most 15 bytes of it, so a longer
  // one is cut there. Empty: the workers keep the name they inherit.
  explicit TaskPool(std::size_t maxWorkers, std::string workerName = {});
  // Waits until every queued job has run.
  ~TaskPool();
  // No job runs or waits now. Any thread.
  bool isIdle() const;
  // Waits, at most `within`, until no job runs or waits: a job counts until its worker has let go
  // of it. Whether none does. Any thread but a worker of this pool.
  bool waitUntilIdle(std::chrono::milliseconds within) const;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

 private:
  Task enqueue(std::function<void(std::stop_token)> job, TaskLocals::Snapshot locals);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The stop token of the task running on this thread; a token that never stops elsewhere.
std::stop_token currentStopToken();
bool isCurrentTaskCancelled();

// Makes `token` the stop token of the work running on this thread for the scope's life, and gives
// the one before back at its end: work that runs for an owner other than the pool's job (a
// listener's request, which its client may cancel) sees its own owner's cancellation through
// currentStopToken() and isCurrentTaskCancelled(). Tasks it spawns do not inherit it.
class StopTokenScope {
 public:
  explicit StopTokenScope(std::stop_token token);
  ~StopTokenScope();
  StopTokenScope(const StopTokenScope&) = delete;
  StopTokenScope& operator=(const StopTokenScope&) = delete;

 private:
  std::stop_token previous_;
};

// Sleeps for `duration` or until `stop` is requested; false when it ended early.
bool sleepFor(std::chrono::steady_clock::duration duration, std::stop_token stop);

}  // namespace quorlin::platform
