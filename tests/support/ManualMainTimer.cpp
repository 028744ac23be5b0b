/*
 * Jobs are keyed by due time, then by a rising sequence number, so jobs due at the same moment run
 * in the order they were scheduled.
 */
#include "support/ManualMainTimer.h"

namespace quorlin::testing {

platform::MainTimer ManualMainTimer::timer() {
  return [this](std::chrono::steady_clock::duration delay, std::function<void()> run) {
    auto job = std::make_shared<Job>();
    job->run = std::move(run);
    jobs_[{now_ + delay, ++sequence_}] = job;
    std::weak_ptr<Job> weak = job;
    return platform::Subscription([weak] {
      if (auto job = weak.lock()) job->cancelled = true;
    });
  };
}

void ManualMainTimer::advance(std::chrono::steady_clock::duration by) {
  auto until = now_ + by;
  while (!jobs_.empty() && jobs_.begin()->first.first <= until) {
    auto [key, job] = *jobs_.begin();
    jobs_.erase(jobs_.begin());
    // now_ moves to the job's due time before it runs, so a job it schedules counts from there:
    // advance(10s) with a job due at 3s that schedules 5s more also runs the new job, due at 8s.
    now_ = key.first;
    if (!job->cancelled) job->run();
  }
  now_ = until;
}

std::size_t ManualMainTimer::pending() const {
  std::size_t count = 0;
  for (const auto& [key, job] : jobs_) count += job->cancelled ? 0 : 1;
  return count;
}

}  // namespace quorlin::testing
