#include "QuorlinAgent/platform/HandBackSchedule.h"

#include <algorithm>

namespace quorlin::platform {

HandBackSchedule::HandBackSchedule(Clock::duration settled, Clock::duration atLatest)
    : settled_(settled), atLatest_(atLatest) {}

bool HandBackSchedule::workEnded(Clock::time_point now) {
  // Only the first work after a hand-back moves anything; the rest find the schedule armed.
  if (armedAt_.load() != 0) return false;
  Clock::rep none = 0;
  // Never 0: the steady clock counts from the machine's start.
  return armedAt_.compare_exchange_strong(none, std::max<Clock::rep>(now.time_since_epoch().count(), 1));
}

std::optional<HandBackSchedule::Clock::time_point> HandBackSchedule::dueAt(Clock::time_point lastWork) const {
  std::optional<Clock::time_point> due = again_;
  if (const Clock::rep armed = armedAt_.load(); armed != 0) {
    const Clock::time_point firstWork{Clock::duration(armed)};
    // Work that ended before the schedule was armed counts from the arming on.
    const auto afterWork = std::min(std::max(lastWork, firstWork) + settled_, firstWork + atLatest_);
    if (!due || afterWork < *due) due = afterWork;
  }
  return due;
}

bool HandBackSchedule::take(Clock::time_point now, Clock::time_point lastWork) {
  auto due = dueAt(lastWork);
  if (!due || now < *due) return false;
  // Work ending from here on finds it disarmed and arms it again: what that work leaves is given
  // back by a later hand-back, never missed.
  armedAt_.store(0);
  again_.reset();
  return true;
}

void HandBackSchedule::again(Clock::time_point at) {
  if (!again_ || at < *again_) again_ = at;
}

}  // namespace quorlin::platform
