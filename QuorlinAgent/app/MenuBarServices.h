#pragma once

#include <memory>

#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/apps/InstallState.h"
#include "QuorlinAgent/apps/UpdateHub.h"

namespace quorlin::app {

// The tray panel's collaborators in the running agent: the shared token store, session, sign-in
// service and profile sync, the recents holder, the process's update hub `hub`, the panel's own
// install state, and the browser named by QUORLIN_BROWSER.
MenuBarViewModel::Services productionMenuBarServices(std::shared_ptr<apps::InstallState> install,
                                                     std::shared_ptr<apps::UpdateHub> hub);

apps::UpdatableApp updatableApp(recents::QuorlinApp product);

// Opens a web address or a product link with the configured browser program; never waits.
void openWithBrowser(const std::string& url);

}  // namespace quorlin::app
