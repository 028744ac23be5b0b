/*
 * Defines the two constructors. The convenience one builds preferences over the standard defaults
 * and the MCP tab model from the bearer store and status, then delegates to the one that only
 * stores both shared pointers.
 */
#include "QuorlinAgent/app/SettingsStateHolder.h"

namespace quorlin::app {

SettingsStateHolder::SettingsStateHolder(std::shared_ptr<AgentBearerStore> bearerStore,
                                         MCPTabViewModel::StatusProvider status)
    : SettingsStateHolder(std::make_shared<AgentPreferences>(platform::Defaults::standard()),
                          MCPTabViewModel::make(std::move(bearerStore), std::move(status))) {}

SettingsStateHolder::SettingsStateHolder(std::shared_ptr<AgentPreferences> preferences,
                                         std::shared_ptr<MCPTabViewModel> mcpViewModel)
    : preferences_(std::move(preferences)), mcpViewModel_(std::move(mcpViewModel)) {}

}  // namespace quorlin::app
