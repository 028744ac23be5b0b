#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "QuorlinAgent/account/AccountTabModel.h"
#include "QuorlinAgent/app/MenuBarServices.h"
#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/app/RecentsTabModel.h"
#include "QuorlinAgent/app/SettingsStateHolder.h"
#include "QuorlinAgent/apps/InstallState.h"
#include "QuorlinAgent/apps/RevertSectionModel.h"
#include "QuorlinAgent/apps/UpdatableApp.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/localai/RegistryLocalAITabProviders.h"
#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"
#include "QuorlinAgent/lumtara/PlayerLauncher.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/recents/RecentsViewModel.h"
#include "QuorlinAgent/render/RenderCache.h"

namespace quorlin::app {

// Everything the tray panel and the settings window draw and act on, handed out once by the
// composition root after its start-up: the views build pages and models over these and never a
// service of their own. Every function and object stays valid as long as the root. Main thread.
struct DesktopServices {
  // The settings window's preferences and MCP tab model.
  std::shared_ptr<SettingsStateHolder> settingsState;
  // The tray panel's collaborators over `install`, the panel's own install state.
  std::function<MenuBarViewModel::Services(std::shared_ptr<apps::InstallState> install)> menuBar;
  // The panel's install state, kept as long as the panel.
  std::shared_ptr<apps::InstallState> panelInstall;
  // The Apps tab's revert section: made at its first showing and kept by the caller, so a
  // revert under way keeps its status line.
  std::function<std::shared_ptr<apps::RevertSectionModel>()> makeRevertSection;
  // The Rendering tab's view of the clip cache.
  std::function<render::RenderCache()> renderCache;
  // The recents list of the panel; none when not even the fallback database opened.
  std::shared_ptr<recents::RecentsViewModel> recents;
  account::AccountTabModel::Environment accountTab;
  RecentsTabModel::Environment recentsTab;
  // The port the HTTP transport listens on, as the MCP tab shows it.
  std::uint16_t httpPort = 0;
  // The running MCP server's tools, for the Apps tab; none while no server runs.
  std::function<std::shared_ptr<mcp::ToolRegistry>()> toolRegistry;
  // The Local AI tab's snapshots over the process's provider registry.
  std::function<std::shared_ptr<localai::RegistryLocalAITabProviders>()> localAITabProviders;
  // The access flag's suite, for the MCP and Labs tabs.
  std::shared_ptr<platform::Defaults> appGroupDefaults;
  std::shared_ptr<apps::UpdateHub> updateHub;
  std::shared_ptr<apps::UpdaterController> updaterController;
  // The Player row: its shared status, and a blocking launch from the panel.
  lumtara::PlayerLaunchStatus* playerStatus = nullptr;
  std::function<lumtara::PlayerLauncher::Outcome()> launchPlayer;
  // Opens web pages and product links with the configured browser.
  URLOpener openURL;
  // Opens a product so that it updates itself.
  std::function<void(apps::UpdatableApp)> openProduct;
  // Calls its handler on the main thread after a sign-in, a sign-out (this program's or
  // another's), or the MCP surface coming up or going down, until the subscription ends; a
  // delivery queued before then is dropped.
  std::function<platform::Subscription(std::function<void()>)> accessChanges;
};

}  // namespace quorlin::app
