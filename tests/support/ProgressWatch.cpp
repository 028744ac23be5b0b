#include "support/ProgressWatch.h"

#include <utility>

namespace quorlin::testing {

ProgressWatch::ProgressWatch(Progress progress)
    : progress_(std::move(progress)),
      movedTo_(progress_.count()),
      last_(movedTo_),
      movedAt_(std::chrono::steady_clock::now()) {}

bool ProgressWatch::stillFor(std::chrono::milliseconds time) {
  auto now = std::chrono::steady_clock::now();
  last_ = progress_.count();
  // Either way: a count may go back (a process started again, memory handed back).
  std::uint64_t distance = last_ > movedTo_ ? last_ - movedTo_ : movedTo_ - last_;
  if (distance >= progress_.step) {
    movedTo_ = last_;
    movedAt_ = now;
    return false;
  }
  return now - movedAt_ >= time;
}

}  // namespace quorlin::testing
