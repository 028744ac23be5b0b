#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/app/ProcessInstances.h"
#include "QuorlinAgent/app/SettingsStateHolder.h"
#include "QuorlinAgent/lumtara/LumtaraPushTriggers.h"
#include "QuorlinAgent/lumtara/LumtaraPusher.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::apps {
class UpdateAlerts;
}

namespace quorlin::app {

// The composition root: it builds every long-lived service of the agent, owns it, and stops them
// all in order. The tray panel and the settings window reach the services through it.
//
// Threading: every member runs on the main thread (MainExecutor), except routeURL and the
// static helpers, which any thread may call.
//
// Usage (main.cpp):
//   AppDelegate delegate;
//   loop->post([&] { delegate.applicationDidFinishLaunching(); });
//   ... the windows draw delegate.settingsState(), never models of their own
//   ... on SIGTERM: loop->post([&] { delegate.stop(); loop->quit(); });
class AppDelegate {
 public:
  // Builds the process's one bearer store, over the secret store QUORLIN_SECRET_STORE picks (the
  // Secret Service is probed here, once), and the settings window's models over it. Starts
  // nothing. Main thread.
  AppDelegate();
  // Stops what is still running.
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The start-up sequence: login item, local database, account epoch, MCP surface with profile
  // sync, Lumtara cloud-save chain, Gravellion push loop. A database that cannot be opened starts nothing after it.
  void applicationDidFinishLaunching();
  // The URLs of one open-URL event, each routed in order.
  void open(const std::vector<std::string>& urls);

  // Stops the services in the reverse order of the start-up: the recents pull loop, the push loop (waited for, so no
  // upload is cut mid-write), the Lumtara push triggers and their drain (told to stop, waited for a
  // few seconds), the profile sync (so no access flip brings the surface back),
  // the MCP surface (listeners closed, connections closed, the socket file removed), and last
  // the database, closed for every handle (a task that outlived its wait runs no query after).
  // Idempotent; nothing starts again after it.
  void stop();
  bool isStopped() const { return stopped_; }

  // The running services, for the windows. Empty before the start-up opened the database, when
  // it could not, and after stop().
  const std::optional<store::AgentStore>& store() const { return store_; }
  // The one bearer store of the process, from construction on: the HTTP transport verifies with
  // it and the MCP tab shows and regenerates through it. A store that cannot mark an item's
  // version (the Secret Service) is read again only after this store wrote it, so a second store
  // would leave the transport accepting a replaced secret.
  const std::shared_ptr<AgentBearerStore>& bearerStore() const { return bearerStore_; }
  // The settings window's models, built with the delegate and kept for the process, whatever the
  // database did: the window shows and regenerates the secret even when nothing else runs.
  const std::shared_ptr<SettingsStateHolder>& settingsState() const { return settingsState_; }
  const std::shared_ptr<lumtara::LumtaraPushTriggers>& lumtaraPushTriggers() const { return lumtaraPushTriggers_; }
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

  bool stopped_ = false;
  bool updatesStarted_ = false;
  std::shared_ptr<apps::UpdateAlerts> updateAlerts_;
  std::optional<store::AgentStore> store_;
  const std::shared_ptr<AgentBearerStore> bearerStore_;
  const std::shared_ptr<SettingsStateHolder> settingsState_;
  platform::Task gravellionPushTask_;
  std::shared_ptr<lumtara::LumtaraPusher> lumtaraPusher_;
  std::shared_ptr<lumtara::LumtaraPushTriggers> lumtaraPushTriggers_;
  // The shared instances below app/, one each per process.
  const ProcessInstances instances_;
};

}  // namespace quorlin::app
