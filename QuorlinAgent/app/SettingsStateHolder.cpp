#include "QuorlinAgent/app/SettingsStateHolder.h"

#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::app {

SettingsStateHolder& SettingsStateHolder::shared() {
  static SettingsStateHolder* holder = [] {
    auto preferences = std::make_shared<AgentPreferences>(platform::Defaults::standard());
    // Its own store over the item the HTTP transport checks: a secret replaced here is the one
    // the next HTTP request must present.
    auto bearerStore = std::make_shared<AgentBearerStore>(std::make_shared<account::KeychainBearerStorage>(
        AgentBearerStore::kService, AgentBearerStore::kAccount, platform::makeSecretStore()));
    auto mcp = MCPTabViewModel::make(bearerStore, [] { return MCPLifecycle::shared().statusSnapshot(); });
    return new SettingsStateHolder(std::move(preferences), std::move(mcp));
  }();
  return *holder;
}

SettingsStateHolder::SettingsStateHolder(std::shared_ptr<AgentPreferences> preferences,
                                         std::shared_ptr<MCPTabViewModel> mcpViewModel)
    : preferences_(std::move(preferences)), mcpViewModel_(std::move(mcpViewModel)) {}

}  // namespace quorlin::app
