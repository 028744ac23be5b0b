#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::lumtara {

// The Player's one-line status: written by the launcher's notices, shown by the tray panel's
// Player row. Main thread only. Writing the value it already holds notifies nobody.
class PlayerLaunchStatus {
 public:
  const std::optional<std::string>& line() const { return line_; }
  void setLine(std::optional<std::string> line);
  // `changed` runs on the main thread after each change.
  [[nodiscard]] platform::Subscription observe(std::function<void()> changed);

 private:
  std::optional<std::string> line_;
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
};

}  // namespace quorlin::lumtara
