// What the composition root hands the desktop: the tray panel's and the settings window's
// services, and the MCP tab's status.

#include "QuorlinAgent/app/AppDelegate.h"

#include <atomic>
#include <utility>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/app/MenuBarServices.h"
#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/recents/RecentsQueries.h"

namespace quorlin::app {

// Starts from the MCP surface's own snapshot and overlays the three problems the delegate owns, so
// the MCP tab shows them even when the surface never came up.
mcp::MCPStatusSnapshot AppDelegate::statusSnapshot() const {
  auto snapshot = mcp_->statusSnapshot();
  // The port another program holds, while the loopback edge tries it again.
  snapshot.httpProblem = edge_->problem();
  // Only an open failure sets storeProblem; with a working database the field is left as the MCP
  // snapshot gave it.
  if (storeError_) snapshot.storeProblem = platform::describe(storeError_);
  snapshot.secretProblems = secretProblems_->current();
  return snapshot;
}

// Builds a fresh value of closures on each call. The menu bar and clear-recents closures capture
// `this`, so the delegate must outlive the services it hands out.
DesktopServices AppDelegate::desktopServices() {
  DesktopServices services;
  services.settingsState = settingsState_;
  services.openURL = browserOpener(config_.browser);
  services.updateHub = instances_.updateHub;
  // Reads hub and openURL from the fields assigned just above, so those two lines must stay before
  // this one; recents_ is read at each call, not now.
  services.menuBar = [this, hub = services.updateHub,
                      openURL = services.openURL](const std::shared_ptr<apps::InstallState>& install) {
    return menuBarServices(account_, recents_.get(), hub, install, openURL);
  };
  // Left unset when there is no recents holder.
  if (recents_) services.recents = recents_->viewModel();
  services.accountTab = account_->accountTabEnvironment();
  services.recentsTab.signedInUserID = [account = account_] { return account->currentUserID(); };
  // With no open database, the original open failure is rethrown when one was recorded. Otherwise,
  // for example after stop() reset store_, the caller gets a kNoContainer error saying the
  // database is closed.
  services.recentsTab.clearRecents = [this](const std::string& userID) {
    if (!store_) {
      if (storeError_) std::rethrow_exception(storeError_);
      throw platform::Error(store::AgentStore::kErrorDomain, store::AgentStore::kNoContainer, "the database is closed");
    }
    // Passing storeNotifier() lets other listeners of the store hear of the clear.
    recents::RecentsQueries(*store_, storeNotifier()).clear(userID);
  };
  services.httpPort = config_.httpPort;
  services.toolRegistry = [mcp = mcp_] { return mcp->registrySnapshot(); };
  services.localAITabProviders = [localAI = localAI_] { return localAI->tabProviders(); };
  services.appGroupDefaults = appGroupDefaults_;
  services.standardDefaults = standardDefaults_;
  services.updaterController = instances_.updaterController;
  services.playerStatus = instances_.playerLaunchStatus.get();
  services.launchPlayer = [launcher = instances_.playerLauncher] { return launcher->launch("menubar", false); };
  // A new install state is made on each desktopServices() call.
  services.panelInstall = apps::InstallState::make(updateConfiguration());
  // updateConfiguration() is evaluated once, here, and the same value is reused on every call of
  // the factory.
  services.makeRevertSection = [hub = instances_.updateHub, defaults = standardDefaults_,
                                updates = updateConfiguration()] {
    return apps::RevertSectionModel::make(hub, defaults, updates);
  };
  // Each call makes a new cache over the default directory and size limit.
  services.renderCache = [] {
    return render::RenderCache(render::RenderCache::defaultDirectory(), render::RenderCache::defaultMaxBytes,
                               [] { return true; });
  };
  services.openProduct = [openURL = services.openURL](apps::UpdatableApp app) { apps::AppLinks::open(app, openURL); };
  services.accessChanges = [mcp = mcp_, center = notificationCenter_](std::function<void()> handler) {
    // Sign-ins are announced on whichever thread made them, another program's included; the
    // surface changes on the main thread. A delivery queued before the subscription ended is
    // dropped, so a closed page is never drawn.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    // The handler is shared so both observers call the same function object.
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto signIns = center->observe(account::kAuthChangedNotification, [alive, shared] {
      platform::MainExecutor::shared().post([alive, shared] {
        if (*alive) (*shared)();
      });
    });
    // Called directly, without the post, unlike the sign-in path.
    auto surface = mcp->observeSurface([alive, shared] {
      if (*alive) (*shared)();
    });
    // Both subscriptions move into a shared pair so the returned subscription's closure can end
    // them later.
    auto both = std::make_shared<std::pair<platform::Subscription, platform::Subscription>>(std::move(signIns),
                                                                                            std::move(surface));
    // Clearing `alive` before the resets makes a sign-in delivery already posted to the main
    // thread do nothing.
    return platform::Subscription([alive, both] {
      *alive = false;
      both->first.reset();
      both->second.reset();
    });
  };
  return services;
}

}  // namespace quorlin::app
