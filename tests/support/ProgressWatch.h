#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quorlin::testing {

// What shows that a piece of work goes on: a count that changes as it does (processor time,
// bytes read, a resident set), read whenever it is watched. It has moved once it is `step` or
// more away from where it last moved, so that what a process does while it only waits (its
// timers, a line a minute) is not taken for work.
struct Progress {
  std::function<std::uint64_t()> count;
  std::uint64_t step = 1;
};

// How long a piece of work has stood still: the time since its Progress last moved. A wait for
// work whose time grows with the machine's load gives up once it has stood still for a silence
// (see eventuallyWhileMoving), never at a deadline; a measure of what is left once work has
// settled waits until it has stood still a moment. One thread.
//
//   ProgressWatch watch({[&] { return bytesRead; }});
//   while (!done() && !watch.stillFor(kPatience)) readSome();
class ProgressWatch {
 public:
  explicit ProgressWatch(Progress progress);

  // Reads the count; true once it has not moved for `time`.
  bool stillFor(std::chrono::milliseconds time);
  // The count as last read.
  std::uint64_t last() const { return last_; }

 private:
  Progress progress_;
  std::uint64_t movedTo_;
  std::uint64_t last_;
  std::chrono::steady_clock::time_point movedAt_;
};

}  // namespace quorlin::testing
