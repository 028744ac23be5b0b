#include "QuorlinAgent/app/AppDelegate.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/account/ProfileSyncer.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/app/LocalAILifecycle.h"
#include "QuorlinAgent/app/LoginItem.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/gravellion/GravellionPushClient.h"
#include "QuorlinAgent/gravellion/GravellionPusher.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "QuorlinAgent/lumtara/PlayerLauncher.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/NetworkPathMonitor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/SecretStore.h"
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
// How long stop() waits for a push pass in flight.
constexpr std::chrono::milliseconds kStopWait{5000};

}  // namespace

AppDelegate::AppDelegate()
    : bearerStore_(std::make_shared<AgentBearerStore>(std::make_shared<account::KeychainBearerStorage>(
          AgentBearerStore::kService, AgentBearerStore::kAccount, platform::makeSecretStore()))),
      settingsState_(std::make_shared<SettingsStateHolder>(bearerStore_)),
      instances_(ProcessInstances::make({platform::Config::lumtaraBase()})) {}

AppDelegate::~AppDelegate() { stop(); }

// Why this order:
// 1. The login item first: it is the user's business whether or not the database opens.
// 2. The database before any service, since every service reads or writes it; one that cannot
//    be opened leaves the agent serving nothing rather than half a surface.
// 3. The account epoch before the MCP surface: the account fence must already see sign-in
//    changes made by the user's other programs. (The bearer store, which the HTTP transport
//    checks on its first request, exists from construction.)
// 4. The MCP surface and the profile sync together, on the main thread, since the sync's access
//    flips take the surface down and up and both only ever happen there.
// 5. The Lumtara cloud-save chain, then the Gravellion push loop last: they only upload what
//    the tools, the user and the product's other programs wrote.
// 6. The recents pull whatever the database did: the recents holder has a handle of its own
//    (or its fallback), built before the start-up.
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
    updatesStarted_ = true;
    instances_.updateHub->startAutoCheck(kUpdateCheckInterval);
    apps::UpdateConsent::presentIfNeeded(*instances_.updaterController, *platform::Defaults::standard(),
                                         updateAlerts_.get());
  });
}

void AppDelegate::startRecents() {
  platform::MainExecutor::shared().post([this] {
    if (stopped_) return;
    auto& holder = AppRecentsHolder::shared();
    holder.startSync();
    if (holder.viewModel()) holder.viewModel()->reload();
  });
}

void AppDelegate::registerLoginItem() {
  LoginItem item = LoginItem::mainApp();
  if (item.status() == LoginItem::Status::enabled) return;
  try {
    item.registerItem();
  } catch (const std::exception& error) {
    // Standard output, not the diagnostic log: a missing login item is the user's business.
    std::printf("[AppDelegate] Login Item registration failed: %s\n", error.what());
    std::fflush(stdout);
  }
}

void AppDelegate::openStoreAndStartServices() {
  try {
    store_ = store::AgentStore::sharedAppGroup(platform::kAppGroupID, agentMigrations(), agentSchemaVersion());
  } catch (...) {
    platform::shellLog("agent store open failed: " + platform::describe(std::current_exception()));
    return;
  }
  platform::shellLog("agent store opened OK");
  startMCPAndProfileSync();
  startLumtaraPush();
  startGravellionPush();
}

void AppDelegate::startMCPAndProfileSync() {
  // Sign-in changes made by the user's other programs move this process's epoch from now on.
  account::AuthAccountEpoch::shared();

  platform::MainExecutor::shared().post([this] {
    if (stopped_) return;
    // Before the bring-up, which hands the local AI registry to the tool modules. It returns at
    // once; the first probe of this machine runs in the background.
    LocalAILifecycle::shared().start();
    bringUpMCPSurface();

    account::ProfileSyncer::StartArguments sync;
    sync.gate = std::make_shared<account::AccessGate>(account::AccessGate::sharedAppGroupDefaults());
    sync.bearer = account::AuthSession::shared().bearer();
    sync.currentUserID = [] { return account::currentUserID(); };
    sync.profileURL = platform::Config::gravellionBase() + kProfilePath;
    sync.interval = kProfileSyncInterval;
    sync.maxInterval = kProfileSyncMaxInterval;
    sync.runner = platform::makeCurlSend();
    sync.log = platform::shellLogFunction();
    // The flag's new value is not needed: the bring-up asks the gate itself.
    sync.onAccessFlip = [this](bool) { restartMCPSurface(); };
    account::ProfileSyncer::shared().start(std::move(sync));
  });
}

void AppDelegate::bringUpMCPSurface() {
  MCPLifecycle::shared().startIfAllowed(
      *store_, std::make_shared<account::AccessGate>(account::AccessGate::sharedAppGroupDefaults()), bearerStore_,
      [] { return account::currentUserID(); }, platform::shellLogFunction(), LocalAILifecycle::shared().providers(),
      instances_.renderJobs);
}

void AppDelegate::restartMCPSurface() {
  // Called from the profile sync's own task; bring-up and take-down only ever run on the main
  // thread, one after another, in the order of the flips.
  platform::MainExecutor::shared().post([this] {
    if (stopped_) return;
    MCPLifecycle::shared().stop();
    bringUpMCPSurface();
  });
}

namespace {

// A service on this machine (the tests' stand-ins) is reachable whatever the network does.
bool isLoopbackBase(const std::string& base) {
  auto url = platform::absoluteURL(base);
  if (!url) return false;
  auto host = platform::asciiLowercased(url->host);
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

}  // namespace

void AppDelegate::startLumtaraPush() {
  auto base = platform::Config::lumtaraBase();
  lumtara::LumtaraPushClient client(base, account::AuthSession::shared().bearer(), platform::makeCurlSend());
  auto pusher = std::make_shared<lumtara::LumtaraPusher>(
      lumtara::LumtaraCheckpointQueue(*store_), std::move(client), [] { return account::currentUserID(); },
      platform::shellLogFunction(), platform::NotificationCenter::shared());
  if (lumtaraPushTriggers_) lumtaraPushTriggers_->stop();
  lumtaraPusher_ = pusher;
  lumtara::LumtaraPushTriggers::Collaborators collaborators;
  collaborators.center = &platform::NotificationCenter::shared();
  collaborators.crossProcess = &platform::CrossProcessNotifications::shared();
  lumtaraPushTriggers_ = lumtara::LumtaraPushTriggers::make(
      pusher, platform::NetworkPathMonitor::system(isLoopbackBase(base)), std::move(collaborators));
  lumtaraPushTriggers_->start();
}

void AppDelegate::startGravellionPush() {
  gravellion::GravellionPushClient client(platform::Config::gravellionBase(), account::AuthSession::shared().bearer(),
                                          platform::makeCurlSend());
  gravellion::GravellionPusher pusher(
      gravellion::GravellionQueries(*store_), std::move(client), [] { return account::currentUserID(); },
      platform::shellLogFunction());
  if (gravellionPushTask_.valid()) gravellionPushTask_.cancel();
  gravellionPushTask_ = pusher.runForever(kGravellionPushInterval);
}

void AppDelegate::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (updatesStarted_) {
    instances_.updateHub->stopAutoCheck();
    instances_.updaterController->updater()->stop();
  }
  if (gravellionPushTask_.valid()) {
    gravellionPushTask_.cancel();
    // A pass in flight ends at its next cancellation point; an upload waits for its reply,
    // which the HTTP client bounds.
    if (!gravellionPushTask_.waitFor(kStopWait)) platform::shellLog("[AppDelegate] push loop still running at stop");
    gravellionPushTask_ = {};
  }
  if (lumtaraPushTriggers_ || lumtaraPusher_) {
    // Nothing starts a run any more; a drain under way stops at its next check, and an upload
    // waits for its reply, which the HTTP client's idle limit bounds. The triggers also count a
    // run whose task has not reached the drain yet, which the pusher does not know of.
    if (lumtaraPushTriggers_) lumtaraPushTriggers_->stop();
    if (lumtaraPusher_) lumtaraPusher_->invalidate();
    auto running = [this] {
      return (lumtaraPushTriggers_ && lumtaraPushTriggers_->isRunning()) ||
             (lumtaraPusher_ && lumtaraPusher_->isRunning());
    };
    auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) platform::shellLog("[AppDelegate] Lumtara drain still running at stop");
    lumtaraPushTriggers_.reset();
    lumtaraPusher_.reset();
  }
  AppRecentsHolder::shared().stop();
  account::ProfileSyncer::shared().stop();
  MCPLifecycle::shared().stop();
  // A task that outlived its wait above may still hold a copy of the store: closing it here
  // waits for its query under way and fails its later ones, so the file is closed before the
  // process ends, the write-ahead log folded in and removed.
  if (store_) store_->close();
  store_.reset();
}

void AppDelegate::open(const std::vector<std::string>& urls) {
  URLRoutes routes;
  routes.deliverCallback = account::WebAuthenticationSession::deliverCallback;
  routes.isAdmin = [] { return account::isAdminClaim(); };
  routes.launchPlayer = [launcher = instances_.playerLauncher](bool notAdmin) {
    // Off the main thread: the ping alone may take a second and a half.
    platform::TaskPool::shared().spawnDetached(
        [launcher, notAdmin](std::stop_token) { launcher->launch("url", notAdmin); });
  };
  for (const auto& url : urls) routeURL(url, routes, platform::shellLogFunction());
}

void AppDelegate::routeURL(const std::string& url, const URLRoutes& routes, const platform::LogFunction& log) {
  if (lumtara::PlayerLauncher::isLaunchURL(url)) {
    routes.launchPlayer(!routes.isAdmin());
    return;
  }
  auto parts = schemeAndHost(url);
  bool isSignInCallback = parts.scheme && platform::equalsIgnoringASCIICase(*parts.scheme, "quorlin") && parts.host &&
                          platform::equalsIgnoringASCIICase(*parts.host, "callback");
  if (isSignInCallback && routes.deliverCallback(url)) return;
  log(ignoredURLLine(url));
}

std::string AppDelegate::ignoredURLLine(std::string_view url) {
  auto parts = schemeAndHost(url);
  return "[AppDelegate] ignored URL " + parts.scheme.value_or("?") + "://" + parts.host.value_or("");
}

AppDelegate::SchemeAndHost AppDelegate::schemeAndHost(std::string_view url) {
  // A text a URL cannot hold (a line break above all) gives nothing to the log.
  if (!platform::isURLText(url)) return {};
  auto parts = platform::urlParts(url);
  SchemeAndHost result{parts.scheme, std::nullopt};
  if (parts.host && !parts.host->empty()) result.host = parts.host;
  return result;
}

}  // namespace quorlin::app
