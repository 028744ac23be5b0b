#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuorlinAgent/account/AccountServices.h"
#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/app/DesktopServices.h"
#include "QuorlinAgent/app/LocalAILifecycle.h"
#include "QuorlinAgent/app/LoopbackEdge.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/app/ProcessInstances.h"
#include "QuorlinAgent/app/SettingsStateHolder.h"
#include "QuorlinAgent/lumtara/LumtaraPushTriggers.h"
#include "QuorlinAgent/lumtara/LumtaraPusher.h"
#include "QuorlinAgent/lumtara/PlayerLiveEnvironment.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/FileChanges.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "QuorlinAgent/platform/SecretStoreProblems.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace quorlin::apps {
class UpdateAlerts;
class UpdatePresenter;
class UserNotifications;
struct UpdateConfiguration;
}  // namespace quorlin::apps

namespace quorlin::app {

// The composition root: built once by the entry point from the configuration it read, it builds
// every long-lived service of the agent, owns it, starts them in order and stops them in the
// reverse order. The tray panel and the settings window reach the services through
// desktopServices(), never through services of their own.
//
// What it owns, in the order it holds them (and drops them in reverse): the secret store and the
// MCP bearer store, the local database, the process's two notification centres (in-process and
// across the user's processes, handed to every poster and observer), the account, the products'
// push loops, the loopback edge (the request pool and the HTTP server), the MCP surface, the
// recents, the local AI layer and the settings window's models.
//
// Its work is in one file per job: AppDelegate.cpp builds the services, AppDelegateStartUp.cpp
// starts them (and says why in that order), AppDelegateStop.cpp stops them,
// AppDelegateDesktop.cpp hands them to the desktop and AppDelegateURLs.cpp routes URLs.
//
// Threading: every member runs on the main thread (MainExecutor), except routeURL and the
// static helpers, which any thread may call.
//
// Usage (main.cpp):
//   auto config = platform::Config::read();
//   platform::setShellLogFile(config.logFile);
//   auto root = std::make_unique<AppDelegate>(std::move(config));
//   loop->post([&] { root->applicationDidFinishLaunching(); });
//   ... the windows draw root->desktopServices(), never models of their own
//   ... on SIGTERM: loop->post([&] { loop->quit(); });
//   loop->run();
//   root->stop();
class AppDelegate {
 public:
  // Told of each service as it starts (`started` true) and as it stops (false), by name, on the
  // main thread. Names: "store", "Lumtara push", "Gravellion push", "local AI", "loopback edge",
  // "MCP surface", "profile sync", "recents", "updates".
  using LifecycleObserver = std::function<void(const std::string& service, bool started)>;

  // Builds the process's one file watcher and standard defaults, the application group's suite,
  // the one secret store (the Secret Service is probed here, once, unless the configuration
  // forces the file store), the one bearer store over it, the two notification centres (the
  // cross-process one over the runtime folder as it is now), the slot where a sign-in page waits
  // for the browser, the account, the MCP surface and the local AI layer (neither started) and
  // the settings window's models, and the loopback edge over the render job queue (not started).
  // The Player launcher shows its notices through `playerNotices` (none: only its status line),
  // the update hub through `updateNotices` (none: no update notices). Starts nothing and opens no
  // database. Main thread.
  explicit AppDelegate(platform::Config::Values config, LifecycleObserver observer = {},
                       lumtara::PlayerNoticePresenter playerNotices = {},
                       std::shared_ptr<apps::UserNotifications> updateNotices = {});
  // Stops what is still running.
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The start-up sequence: login item, local database (and the recents over it), account
  // epoch, Lumtara cloud-save chain, Gravellion push loop; then, on the main thread in this
  // order, the local AI layer, the MCP surface (its first bring-up, then the loopback edge), the
  // profile sync, the recents pull and the update checks. A database that cannot be opened
  // starts nothing after it but the recents (over their fallback database) and the update checks.
  void applicationDidFinishLaunching();
  // The URLs of one open-URL event, each routed in order.
  void open(const std::vector<std::string>& urls);

  // Stops the running services in the reverse order of their start: the update checks, the
  // recents pull, the profile sync (so no access flip brings the surface back), the MCP surface
  // and the loopback edge (listeners closed and the socket file removed at once, the retry of a
  // taken port ended; every request already read answered before its connection closes, within
  // the drain bound), the local AI layer's first probe, the Gravellion push loop (waited for, so
  // no upload is cut mid-write), the Lumtara push triggers and their drain (told to stop, waited
  // for a few seconds), the recents' own databases, and last the database, closed for every
  // handle (a task that outlived its wait runs no query after).
  // Idempotent; nothing starts again after it.
  void stop();
  bool isStopped() const { return stopped_; }
  // After stop(): no request runs any more, not even one cut at the drain's bound, so the
  // delegate may be destroyed without waiting for one; waits at most `within` for requests
  // ending now. Main thread.
  bool requestsEnded(std::chrono::milliseconds within) const { return edge_->requestsEnded(within); }

  const platform::Config::Values& config() const { return config_; }
  // The running database. Empty before the start-up opened it, when it could not, and after
  // stop().
  const std::optional<store::AgentStore>& store() const { return store_; }
  // The one bearer store of the process, from construction on: the HTTP transport verifies with
  // it and the MCP tab shows and regenerates through it. A store that cannot mark an item's
  // version (the Secret Service) is read again only after this store wrote it, so a second store
  // would leave the transport accepting a replaced secret.
  const std::shared_ptr<AgentBearerStore>& bearerStore() const { return bearerStore_; }
  // The application group's suite, over the process's one file watcher: the MCP access gate's.
  const std::shared_ptr<platform::Defaults>& appGroupDefaults() const { return appGroupDefaults_; }
  account::AccountServices& account() { return *account_; }
  MCPLifecycle& mcp() { return *mcp_; }
  // The one request pool and HTTP server of the process, from construction on; started by the
  // start-up right after the first bring-up of the MCP surface.
  LoopbackEdge& edge() { return *edge_; }
  LocalAILifecycle& localAI() { return *localAI_; }
  // The recents of the panel, built by the start-up over the database (or its fallback).
  AppRecentsHolder* recents() { return recents_.get(); }
  // The settings window's models, built with the delegate and kept for the process, whatever the
  // database did: the window shows and regenerates the secret even when nothing else runs.
  const std::shared_ptr<SettingsStateHolder>& settingsState() const { return settingsState_; }
  const std::shared_ptr<lumtara::LumtaraPushTriggers>& lumtaraPushTriggers() const { return lumtaraPushTriggers_; }
  // What the tray panel and the settings window draw and act on; valid as long as the delegate.
  DesktopServices desktopServices();
  // The MCP tab's status: the surface's own, with why the HTTP port is not served while the
  // loopback edge tries it again, why the database could not be opened and what the secret store
  // refused. Main thread.
  mcp::MCPStatusSnapshot statusSnapshot() const;
  // The process's one Player launcher and status, update hub and controller, render host and
  // queue: built with the delegate, kept for the process, handed to the windows.
  const ProcessInstances& instances() const { return instances_; }

  // The steps of the start-up, each called once per launch, in this order.
  void registerLoginItem();
  void openStoreAndStartServices();
  void startMCPAndProfileSync();
  // Builds the Lumtara cloud-save chain over the store (push client, queue, pusher) and starts
  // new push triggers, stopping those held before.
  void startLumtaraPush();
  void startGravellionPush();
  // Starts the recents pull loop and reloads the recents list, on the main thread.
  void startRecents();
  // Starts the update hub's checks and shows the one-time update consent, on the main thread.
  void startUpdates();
  // The alerts the consent is shown with; none (headless) shows nothing and writes nothing.
  void setUpdateAlerts(std::shared_ptr<apps::UpdateAlerts> alerts) { updateAlerts_ = std::move(alerts); }
  // Where the agent's own update offers are shown (the update window); none (headless) logs them.
  void setUpdatePresenter(std::shared_ptr<apps::UpdatePresenter> presenter) { updatePresenter_ = std::move(presenter); }
  // Takes the MCP surface down and brings it up again, on the main thread, in call order;
  // nothing once stopped.
  void restartMCPSurface();

  // Where routed URLs go.
  struct URLRoutes {
    // Hands a sign-in callback to the waiting web authentication session; false when none waits.
    std::function<bool(const std::string&)> deliverCallback;
    // Whether the signed-in account carries the administrator claim, read when a URL is routed.
    std::function<bool()> isAdmin;
    // Starts a Player launch and returns at once (the launch may wait seconds for the ping).
    std::function<void(bool notAdmin)> launchPlayer;
  };
  // Routes one URL: the sign-in callback ("quorlin://callback…") to the waiting web
  // authentication session, a Player launch URL ("lumtara-player://launch") to the Player
  // launcher with notAdmin the negation of the administrator claim; everything else, and a
  // callback nobody waits for, is logged as ignored with its scheme and host only, never its
  // path or query.
  static void routeURL(const std::string& url, const URLRoutes& routes, const platform::LogFunction& log);
  // "[AppDelegate] ignored URL <scheme or ?>://<host or nothing>".
  static std::string ignoredURLLine(std::string_view url);

  struct SchemeAndHost {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
  };
  // The scheme and host of a URL as RFC 3986 reads them; a text holding anything a URL cannot
  // (blanks, control characters, bytes beyond ASCII) has neither.
  static SchemeAndHost schemeAndHost(std::string_view url);

 private:
  void bringUpMCPSurface();
  // Has the profile sync ask the service at once when someone is signed in and `gate` holds no
  // grant for them.
  void askProfileIfAccessIsNotStored(const account::AccessGate& gate);
  void buildRecents();
  // Records a service as running: `stopService` runs at stop(), in the reverse order of these calls.
  void started(std::string service, std::function<void()> stopService);
  void stopLumtaraPush();
  void stopGravellionPush();
  // Posts the store change notifications of the queries the agent builds.
  std::function<void(const store::StoreScope&)> storeNotifier() const;
  apps::UpdateConfiguration updateConfiguration() const;

  const platform::Config::Values config_;
  const LifecycleObserver observer_;
  bool stopped_ = false;
  std::vector<std::pair<std::string, std::function<void()>>> running_;
  std::shared_ptr<apps::UpdateAlerts> updateAlerts_;
  std::shared_ptr<apps::UpdatePresenter> updatePresenter_;
  // The process's one file watcher, under the standard defaults, the application group's suite
  // and the file secret store, and the one instance of each of those defaults files.
  const std::shared_ptr<platform::FileChanges> fileChanges_;
  const std::shared_ptr<platform::Defaults> standardDefaults_;
  const std::shared_ptr<platform::Defaults> appGroupDefaults_;
  // What the secret store refused, for the MCP status; before the store, which reports to it.
  const std::shared_ptr<platform::SecretStoreProblems> secretProblems_;
  const std::shared_ptr<platform::SecretStore> secrets_;
  const std::shared_ptr<AgentBearerStore> bearerStore_;
  std::optional<store::AgentStore> store_;
  // Why the database could not be opened, for those that would have used it.
  std::exception_ptr storeError_;
  // The one centre of each kind in the process; every notice of the agent goes through them.
  const std::shared_ptr<platform::NotificationCenter> notificationCenter_;
  const std::shared_ptr<platform::CrossProcessNotifications> crossProcessNotifications_;
  // Where this agent's sign-in page waits for the browser: the account starts sessions in it and
  // open() hands the callback to it.
  const std::shared_ptr<account::WebAuthenticationSlot> signInSlot_;
  const std::shared_ptr<account::AccountServices> account_;
  // The shared instances below app/, one each per process.
  const ProcessInstances instances_;
  platform::Task gravellionPushTask_;
  std::shared_ptr<lumtara::LumtaraPusher> lumtaraPusher_;
  std::shared_ptr<lumtara::LumtaraPushTriggers> lumtaraPushTriggers_;
  // The one request pool of every transport and the loopback HTTP server: "/render" for the
  // process's life, "/rpc" swapped by the MCP surface. Declared before the surface, which
  // dispatches to its pool, so it is let go after it, waiting for a request cut at the drain's
  // bound to end.
  const std::shared_ptr<LoopbackEdge> edge_;
  const std::shared_ptr<MCPLifecycle> mcp_;
  std::unique_ptr<AppRecentsHolder> recents_;
  const std::shared_ptr<LocalAILifecycle> localAI_;
  const std::shared_ptr<SettingsStateHolder> settingsState_;
};

}  // namespace quorlin::app
