#pragma once

#include <memory>

#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/app/MCPTabViewModel.h"

namespace quorlin::app {

// The long-lived models of the settings window, built once per process by the composition root
// and shared by every opening of the window: the preferences every page edits and the MCP tab
// model. Building it reads the preferences record and nothing else: no secret, no network, no task.
class SettingsStateHolder {
 public:
  // The agent's models: the preferences over the standard defaults, and the MCP tab over
  // `bearerStore`, the very store the HTTP transport verifies with, so a secret replaced in the
  // tab is the one the next HTTP request must present, whatever secret store keeps it. Main thread.
  // `status` is the MCP surface's live status, read by the tab's poll.
  SettingsStateHolder(std::shared_ptr<AgentBearerStore> bearerStore, MCPTabViewModel::StatusProvider status);
  SettingsStateHolder(std::shared_ptr<AgentPreferences> preferences, std::shared_ptr<MCPTabViewModel> mcpViewModel);

  const std::shared_ptr<AgentPreferences>& preferences() const { return preferences_; }
  const std::shared_ptr<MCPTabViewModel>& mcpViewModel() const { return mcpViewModel_; }

 private:
  const std::shared_ptr<AgentPreferences> preferences_;
  const std::shared_ptr<MCPTabViewModel> mcpViewModel_;
};

}  // namespace quorlin::app
