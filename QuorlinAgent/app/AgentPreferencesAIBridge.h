#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Defaults.h"

namespace quorlin::app {

// The AI tasks, in the order the provider registry knows them.
enum class AITask { parse, generate, vision, embed };

// How the local AI provider registry reads the user's settings. Safe from any thread.
class AIPreferencesProviding {
 public:
  virtual ~AIPreferencesProviding() = default;
  virtual std::optional<std::string> preferredProviderID(AITask task) const = 0;
  virtual bool cloudFallbackEnabled() const = 0;
};

// Reads the stored preferences document at every call, so the registry sees the last saved
// settings and never a change the settings window has not saved.
class AgentPreferencesAIBridge : public AIPreferencesProviding {
 public:
  explicit AgentPreferencesAIBridge(std::shared_ptr<platform::Defaults> defaults);

  // Nothing for embed (which has no pick), for a task without a pick and for an empty pick.
  std::optional<std::string> preferredProviderID(AITask task) const override;
  // True when nothing readable is stored.
  bool cloudFallbackEnabled() const override;

 private:
  std::shared_ptr<platform::Defaults> defaults_;
};

}  // namespace quorlin::app
