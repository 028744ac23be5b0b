/*
 * Stores the optional status line and delivers one notification under a single key, only when the
 * new value differs from the held one.
 */
#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"

namespace quorlin::lumtara {

namespace {
constexpr const char* kChanged = "line";
}

void PlayerLaunchStatus::setLine(std::optional<std::string> line) {
  if (line == line_) return;
  line_ = std::move(line);
  observers_->deliver(kChanged);
}

platform::Subscription PlayerLaunchStatus::observe(std::function<void()> changed) {
  return observers_->add(kChanged, std::move(changed));
}

}  // namespace quorlin::lumtara
