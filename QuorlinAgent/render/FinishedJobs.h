#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::render {

// How long a job queue answers for a job once it has finished. A finished job is kept while a
// page may still be polling for it: the render page itself gives up on a render after ten
// minutes, and a finished job gets as long again for its status and file to be fetched. No more
// than `maxFinishedJobs` are kept at once, so that a burst of submissions, which any local
// process may make, costs a bounded amount of memory whatever the rate.
struct RenderJobRetention {
  std::chrono::steady_clock::duration keepFinishedFor = std::chrono::seconds(600);
  std::size_t maxFinishedJobs = 10'000;
};

// The steady clock of a job queue, injected so that tests can move time.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The finished jobs of one queue in the order they finished, and which of them are due to go.
// Not thread-safe: the owning queue calls it under its own lock, and notes each job with the
// time read under that same lock, so the times never go backwards.
class FinishedJobs {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit FinishedJobs(RenderJobRetention retention) : retention_(retention) {}

  // Notes that the job `id` finished at `at`; each job is noted once.
  void add(std::string id, TimePoint at);
  // Whether a job that finished at `finishedAt` may still be answered for at `now`: up to and
  // including the end of the retention time.
  bool answerable(TimePoint finishedAt, TimePoint now) const;
  // Forgets and returns the ids due to go at `now`: those past the retention time, and the
  // oldest beyond the most that may be kept.
  std::vector<std::string> takeDue(TimePoint now);

 private:
  const RenderJobRetention retention_;
  std::deque<std::pair<TimePoint, std::string>> order_;  // oldest first
};

}  // namespace quorlin::render
