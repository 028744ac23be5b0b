#pragma once

#include "QuorlinAgent/app/MenuBarViewModel.h"

namespace quorlin::app {

// The tray panel's collaborators in the running agent: the shared token store, session, sign-in
// service and profile sync, the recents holder, and the browser named by QUORLIN_BROWSER.
MenuBarViewModel::Services productionMenuBarServices();

// Opens a web address or a product link with the configured browser program; never waits.
void openWithBrowser(const std::string& url);

}  // namespace quorlin::app
