#pragma once

#include <memory>

#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/apps/InstallState.h"

namespace quorlin::app {

// The tray panel's collaborators in the running agent: the shared token store, session, sign-in
// service and profile sync, the recents holder, the update hub, the panel's own install state,
// and the browser named by QUORLIN_BROWSER.
MenuBarViewModel::Services productionMenuBarServices(const std::shared_ptr<apps::InstallState>& install);

apps::UpdatableApp updatableApp(recents::QuorlinApp product);

// Opens a web address or a product link with the configured browser program; never waits.
void openWithBrowser(const std::string& url);

}  // namespace quorlin::app
