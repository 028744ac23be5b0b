#include "QuorlinAgent/lumtara/PollBackoff.h"

#include <algorithm>
#include <cassert>

namespace quorlin::lumtara {

PollBackoff::PollBackoff(double base, double cap, double multiplier)
    : base_(base), cap_(cap), multiplier_(multiplier), current_(base) {
  assert(base > 0 && cap >= base && multiplier >= 1);
  // Release builds keep the invariant base <= current <= cap whatever was passed.
  if (!(base_ > 0)) base_ = 1;
  if (!(cap_ >= base_)) cap_ = base_;
  if (!(multiplier_ >= 1)) multiplier_ = 1;
  current_ = base_;
}

void PollBackoff::backOff() { current_ = std::min(cap_, current_ * multiplier_); }

void PollBackoff::reset() { current_ = base_; }

}  // namespace quorlin::lumtara
