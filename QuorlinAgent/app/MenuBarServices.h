#pragma once

#include <functional>
#include <memory>
#include <string>

#include "QuorlinAgent/account/AccountServices.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/apps/InstallState.h"
#include "QuorlinAgent/apps/UpdateHub.h"

namespace quorlin::app {

// Opens a web address or a product link; never waits.
using URLOpener = std::function<void(const std::string& url)>;

// The tray panel's collaborators in the running agent: the account's token store, session,
// sign-in service and profile sync, the recents holder (none: the panel pulls nothing), the
// update hub, the panel's own install state, and `openURL`.
MenuBarViewModel::Services menuBarServices(const std::shared_ptr<account::AccountServices>& account,
                                           AppRecentsHolder* recents, std::shared_ptr<apps::UpdateHub> hub,
                                           const std::shared_ptr<apps::InstallState>& install, URLOpener openURL);

apps::UpdatableApp updatableApp(recents::QuorlinApp product);

// Opens each address with `program` (the configured browser), given the address as its only
// argument, never through a shell; never waits.
URLOpener browserOpener(std::string program);

}  // namespace quorlin::app
