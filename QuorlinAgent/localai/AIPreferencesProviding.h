#pragma once

#include <optional>
#include <string>

#include "QuorlinAgent/localai/AITask.h"

namespace quorlin::localai {

// How the provider registry reads the user's settings, afresh at every question, so a change
// saved in the settings window counts from the next call on. Safe from any thread; never throws.
class AIPreferencesProviding {
 public:
  virtual ~AIPreferencesProviding() = default;
  // The id of the provider the user picked for the task; nothing without a pick.
  virtual std::optional<std::string> preferredProviderID(AITask task) const = 0;
  // Whether a task whose picked provider is not running may go to the cloud.
  virtual bool cloudFallbackEnabled() const = 0;
};

}  // namespace quorlin::localai
