// The composition root's start-up: the order the services start in, and why.

#include "QuorlinAgent/app/AppDelegate.h"

#include <cstdlib>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/LoginItem.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/gravellion/GravellionPushClient.h"
#include "QuorlinAgent/gravellion/GravellionPusher.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/NetworkPathMonitor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::app {
namespace {

// The update checks: at start-up, then this long after each check ended.
constexpr std::chrono::seconds kUpdateCheckInterval{21600};

constexpr const char* kProfilePath = "/api/user/profile";
constexpr double kGravellionPushInterval = 60;
constexpr double kProfileSyncInterval = 300;
constexpr double kProfileSyncMaxInterval = 3600;

// A service on this machine (the tests' stand-ins) is reachable whatever the network does.
bool isLoopbackBase(const std::string& base) {
  auto url = platform::absoluteURL(base);
  if (!url) return false;
  auto host = platform::asciiLowercased(url->host);
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

}  // namespace

// Why this order:
// 1. The login item first: it is the user's business whether or not the database opens.
// 2. The database before any service, since every service reads or writes it; one that cannot
//    be opened leaves the agent serving nothing rather than half a surface. The recents are
//    built over it (or over their fallback) whatever it did, for the panel.
// 3. The account (built with the delegate, its epoch already observing) before anything that
//    uploads or serves for it: the push loops and the account fence must already see sign-in
//    changes made by the user's other programs. (The bearer store, which the HTTP transport
//    checks on its first request, exists from construction.)
// 4. The Lumtara cloud-save chain, then the Gravellion push loop, at once, in the start-up's own
//    job: they upload whatever the database holds when they run (the chain when a save is
//    queued, the loop every minute), what the user and the product's other programs already
//    wrote as much as what the tools write later, so they need nothing of the MCP surface.
// 5. Then, in a job of their own on the main thread: the local AI layer, whose registry the
//    bring-up hands to the tool modules; the MCP surface, whose first bring-up gives "/rpc" its
//    server before the loopback edge opens the port, so the first client to read the serving
//    line finds the tools; and the profile sync, whose access flips take the surface down and up
//    on that same thread only.
// 6. The recents pull whatever the database did.
// 7. Last, whatever the database did, the update checks and then the one-time update consent:
//    updates are how a broken agent gets mended.
void AppDelegate::applicationDidFinishLaunching() {
  registerLoginItem();
  openStoreAndStartServices();
  startRecents();
  startUpdates();
}

void AppDelegate::startUpdates() {
  platform::MainExecutor::shared().post([this] {
    if (stopped_) return;
    instances_.updateHub->startAutoCheck(kUpdateCheckInterval);
    started("updates", [this] {
      instances_.updateHub->stopAutoCheck();
      instances_.updaterController->updater()->stop();
    });
    apps::UpdateConsent::presentIfNeeded(*instances_.updaterController, *standardDefaults_, updateAlerts_.get());
    // After the answer: an offer the first check made meanwhile waits for the window until then.
    if (updatePresenter_) instances_.updaterController->updater()->setPresenter(updatePresenter_);
  });
}

void AppDelegate::startRecents() {
  platform::MainExecutor::shared().post([this] {
    if (stopped_ || !recents_) return;
    recents_->startSync();
    started("recents", [this] { recents_->stopSync(); });
    if (recents_->viewModel()) recents_->viewModel()->reload();
  });
}

void AppDelegate::registerLoginItem() {
  auto item = LoginItem::mainApp();
  if (!item) {
    platform::shellLog("[AppDelegate] no login item: the agent is neither installed nor bundled");
    return;
  }
  if (item->status() == LoginItem::Status::enabled) return;
  try {
    item->registerItem();
  } catch (const std::exception& error) {
    // Standard output, not the diagnostic log: a missing login item is the user's business. The
    // error names folders under the user's config folder, whose name may hold a line break.
    platform::writeStandardOutput(std::string("[AppDelegate] Login Item registration failed: ") + error.what());
  }
}

void AppDelegate::openStoreAndStartServices() {
  try {
    store_ = store::AgentStore::sharedAppGroup(platform::kAppGroupID, agentMigrations(), agentSchemaVersion());
  } catch (...) {
    storeError_ = std::current_exception();
    platform::shellLog("agent store open failed: " + platform::describe(storeError_));
    // Instead of the line that says where MCP is served: nothing is, and whoever started the
    // agent from a terminal hears why at once, not only from the log.
    platform::writeStandardError("QuorlinAgent: MCP is not served, the database cannot be used: " +
                                 platform::describe(storeError_));
  }
  if (store_) {
    platform::shellLog("agent store opened OK");
    if (observer_) observer_("store", true);
  }
  buildRecents();
  if (!store_) return;
  startLumtaraPush();
  startGravellionPush();
  // Last because it runs last: it posts its bring-up to the main thread, which takes it after
  // this start-up job, so the push loops are running before the surface serves its first tool.
  startMCPAndProfileSync();
}

void AppDelegate::buildRecents() {
  AppRecentsHolder::Environment environment;
  // The process's one pool on the database: the recents share it and leave its closing to stop().
  environment.openSharedStore = [this]() -> store::AgentStore {
    if (!store_) std::rethrow_exception(storeError_);
    return *store_;
  };
  environment.closesSharedStore = false;
  const char* tmp = std::getenv("TMPDIR");
  environment.temporaryDirectory = tmp && *tmp ? tmp : "/tmp";
  environment.currentUserID = [account = account_] { return account->currentUserID(); };
  environment.runner = recents::RecentsSyncFetcher::defaultRunner(platform::makeCurlSend(), account_->bearer());
  environment.gravellionBase = config_.gravellionBase;
  environment.lumtaraBase = config_.lumtaraBase;
  environment.log = platform::shellLogFunction();
  environment.channels = recents::RecentsViewModel::defaultChannels(*crossProcessNotifications_, *notificationCenter_);
  environment.notifyStore = storeNotifier();
  recents_ = std::make_unique<AppRecentsHolder>(std::move(environment));
}

void AppDelegate::startMCPAndProfileSync() {
  platform::MainExecutor::shared().post([this] {
    if (stopped_) return;
    // Before the bring-up, which hands the local AI registry to the tool modules. It returns at
    // once; the first probe of this machine runs in the background.
    localAI_->start();
    started("local AI", [this] { localAI_->stop(); });
    bringUpMCPSurface();
    edge_->start();
    // Recorded before the surface, so that it stops right after the surface's take-down: the
    // socket's connections and the HTTP server's then drain side by side, each within the bound,
    // and the push loops stop after both, while the requests that may have woken them are
    // answered.
    started("loopback edge", [this] {
      edge_->stop();
      mcp_->awaitDrains();
    });
    started("MCP surface", [this] { mcp_->stop(); });

    auto gate = std::make_shared<account::AccessGate>(appGroupDefaults_);
    account::ProfileSyncer::StartArguments sync;
    sync.gate = gate;
    sync.bearer = account_->bearer();
    sync.currentUserID = [account = account_] { return account->currentUserID(); };
    sync.profileURL = config_.gravellionBase + kProfilePath;
    sync.interval = kProfileSyncInterval;
    sync.maxInterval = kProfileSyncMaxInterval;
    sync.runner = platform::makeCurlSend();
    sync.log = platform::shellLogFunction();
    // The flag's new value is not needed: the bring-up asks the gate itself.
    sync.onAccessFlip = [this](bool) { restartMCPSurface(); };
    account_->profileSyncer().start(std::move(sync));
    started("profile sync", [this] { account_->profileSyncer().stop(); });
    askProfileIfAccessIsNotStored(*gate);
  });
}

void AppDelegate::askProfileIfAccessIsNotStored(const account::AccessGate& gate) {
  // A signed-in account without a flag of its own is asked about now, not at the first poll five
  // minutes on: the agent this one replaces clears the flag at a sign-in change it sees while it
  // stops, and the stop cuts the check that would have set it again. A flag the account holds is
  // trusted until the poll, as the service's last word for it.
  auto userID = account_->currentUserID();
  if (userID && !gate.isGranted(userID)) account_->profileSyncer().refreshNow();
}

void AppDelegate::bringUpMCPSurface() {
  mcp_->startIfAllowed(
      *store_, std::make_shared<account::AccessGate>(appGroupDefaults_), bearerStore_,
      [account = account_] { return account->currentUserID(); }, platform::shellLogFunction(), localAI_->providers());
}

void AppDelegate::restartMCPSurface() {
  // Called from the profile sync's own task; bring-up and take-down only ever run on the main
  // thread, one after another, in the order of the flips.
  platform::MainExecutor::shared().post([this] {
    if (stopped_) return;
    mcp_->stop();
    bringUpMCPSurface();
  });
}

void AppDelegate::startLumtaraPush() {
  const auto& base = config_.lumtaraBase;
  lumtara::LumtaraPushClient client(base, account_->bearer(), platform::makeCurlSend(), account_->deviceHeaders());
  auto pusher = std::make_shared<lumtara::LumtaraPusher>(
      lumtara::LumtaraCheckpointQueue(*store_), std::move(client),
      [account = account_] { return account->currentUserID(); }, platform::shellLogFunction(), *notificationCenter_);
  bool first = !lumtaraPushTriggers_;
  if (lumtaraPushTriggers_) lumtaraPushTriggers_->stop();
  lumtaraPusher_ = pusher;
  lumtara::LumtaraPushTriggers::Collaborators collaborators;
  collaborators.center = notificationCenter_.get();
  collaborators.crossProcess = crossProcessNotifications_.get();
  lumtaraPushTriggers_ = lumtara::LumtaraPushTriggers::make(
      pusher, platform::NetworkPathMonitor::system(isLoopbackBase(base)), std::move(collaborators));
  lumtaraPushTriggers_->start();
  if (first) started("Lumtara push", [this] { stopLumtaraPush(); });
}

void AppDelegate::startGravellionPush() {
  gravellion::GravellionPushClient client(config_.gravellionBase, account_->bearer(), platform::makeCurlSend());
  gravellion::GravellionPusher pusher(
      gravellion::GravellionQueries(*store_, platform::systemNow, storeNotifier()), std::move(client),
      [account = account_] { return account->currentUserID(); }, platform::shellLogFunction());
  bool first = !gravellionPushTask_.valid();
  if (gravellionPushTask_.valid()) gravellionPushTask_.cancel();
  gravellionPushTask_ = pusher.runForever(kGravellionPushInterval);
  if (first) started("Gravellion push", [this] { stopGravellionPush(); });
}

}  // namespace quorlin::app
