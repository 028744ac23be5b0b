#pragma once

#include <memory>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/app/MCPTabViewModel.h"

namespace quorlin::app {

// The long-lived models of the settings window, built once per process and shared by every
// opening of the window: the preferences every page edits and the MCP tab model. Building it
// reads the preferences record and nothing else: no secret, no network, no task.
class SettingsStateHolder {
 public:
  // Built on first use (main thread) and never released.
  static SettingsStateHolder& shared();

  SettingsStateHolder(std::shared_ptr<AgentPreferences> preferences, std::shared_ptr<MCPTabViewModel> mcpViewModel);

  const std::shared_ptr<AgentPreferences>& preferences() const { return preferences_; }
  const std::shared_ptr<MCPTabViewModel>& mcpViewModel() const { return mcpViewModel_; }

 private:
  const std::shared_ptr<AgentPreferences> preferences_;
  const std::shared_ptr<MCPTabViewModel> mcpViewModel_;
};

}  // namespace quorlin::app
