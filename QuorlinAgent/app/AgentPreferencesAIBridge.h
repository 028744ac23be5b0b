#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/localai/AIPreferencesProviding.h"
#include "QuorlinAgent/localai/AITask.h"
#include "QuorlinAgent/platform/Defaults.h"

namespace quorlin::app {

// Reads the stored preferences document at every call, so the registry sees the last saved
// settings and never a change the settings window has not saved.
class AgentPreferencesAIBridge : public localai::AIPreferencesProviding {
 public:
  explicit AgentPreferencesAIBridge(std::shared_ptr<platform::Defaults> defaults);

  // Nothing for embed (which has no pick), for a task without a pick and for an empty pick.
  std::optional<std::string> preferredProviderID(localai::AITask task) const override;
  // True when nothing readable is stored.
  bool cloudFallbackEnabled() const override;

 private:
  std::shared_ptr<platform::Defaults> defaults_;
};

}  // namespace quorlin::app
