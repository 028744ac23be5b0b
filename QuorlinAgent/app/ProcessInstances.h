#pragma once

#include <memory>
#include <string>

#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdateNotifier.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"
#include "QuorlinAgent/lumtara/PlayerLauncher.h"
#include "QuorlinAgent/lumtara/PlayerLiveEnvironment.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/render/AgentRenderJobs.h"
#include "QuorlinAgent/render/RenderWebViewHost.h"

namespace quorlin::app {

// The one instance each of the long-lived objects below app/ that several parts of the agent
// share: built once by the composition root, kept for the process, handed to whoever uses them.
// Nothing below app/ builds one of its own.
struct ProcessInstances {
  struct Options {
    // The feeds, where installs download from, where they go and the key that signs them.
    apps::UpdateConfiguration updates;
    // The process's one standard defaults: the preferences, skipped builds and update answers.
    std::shared_ptr<platform::Defaults> standardDefaults;
    // The loopback port a running Player answers its ping on.
    int playerPort = 17801;
    // The headless browser of the render page: a path, or a name looked up on PATH.
    std::string chromium;
    // Where the Player launcher's notices are shown; none: only its status line shows them.
    lumtara::PlayerNoticePresenter playerNotices;
    // Where the update hub's notices are shown; none: no notice is posted (the new builds still
    // show in the panel's updates and are marked as announced).
    std::shared_ptr<apps::UserNotifications> updateNotices;
  };

  // The live objects of the agent: the Player launcher over the desktop, /proc and the recipe
  // in the home folder, its status line; the update hub over the configured feeds,
  // installedApps(), the update notices and the standard defaults; the self-update controller
  // over the bundle above /proc/self/exe (its updater is built and, with a feed, started here, and
  // says so in the log; the UI sets its presenter, until then offers are logged and wait); the
  // render page host and the render job queue over it (no browser is started).
  // Main thread.
  static ProcessInstances make(const Options& options);

  std::shared_ptr<lumtara::PlayerLaunchStatus> playerLaunchStatus;
  std::shared_ptr<lumtara::PlayerLauncher> playerLauncher;
  std::shared_ptr<apps::UpdateHub> updateHub;
  std::shared_ptr<apps::UpdaterController> updaterController;
  std::shared_ptr<render::RenderWebViewHost> renderHost;
  std::shared_ptr<render::AgentRenderJobs> renderJobs;
};

}  // namespace quorlin::app
