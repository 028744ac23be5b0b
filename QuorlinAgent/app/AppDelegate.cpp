#include "QuorlinAgent/app/AppDelegate.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/AgentPreferencesAIBridge.h"
#include "QuorlinAgent/app/LoginItem.h"
#include "QuorlinAgent/app/MCPProfileProvider.h"
#include "QuorlinAgent/app/MenuBarServices.h"
#include "QuorlinAgent/app/ServingLine.h"
#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionPushClient.h"
#include "QuorlinAgent/gravellion/GravellionPusher.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"
#include "QuorlinAgent/lumtara/PlayerLauncher.h"
#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/NetworkPathMonitor.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "QuorlinAgent/platform/SocketRendezvous.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"
#include "QuorlinAgent/recents/RecentsQueries.h"
#include "QuorlinAgent/store/StoreNotifications.h"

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

// A service on this machine (the tests' stand-ins) is reachable whatever the network does.
bool isLoopbackBase(const std::string& base) {
  auto url = platform::absoluteURL(base);
  if (!url) return false;
  auto host = platform::asciiLowercased(url->host);
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

account::AccountServices::Settings accountSettings(const platform::Config::Values& config) {
  return {config.identityBase,        config.oauthClientID, config.oauthAudience, config.gravellionBase,
          config.adminClaimNamespace, config.adminEmails,   config.browser};
}

// Posts the store change notifications of the queries the agent builds. It holds the centre, so
// a task that outlived stop() and still writes finds it.
std::function<void(const store::StoreScope&)> storeNotifier(
    std::shared_ptr<platform::CrossProcessNotifications> crossProcess) {
  return [crossProcess = std::move(crossProcess)](const store::StoreScope& scope) {
    store::StoreNotifications::post(*crossProcess, scope);
  };
}

// How long a take-down and the agent's stop let the requests already read run.
std::chrono::milliseconds drainBound(const platform::Config::Values& config) {
  return config.drainBound.value_or(net::StreamListener::kDrainBound);
}

MCPLifecycle::Environment mcpEnvironment(const platform::Config::Values& config,
                                         const std::shared_ptr<account::AccountServices>& account,
                                         std::function<void(const store::StoreScope&)> notifyStore,
                                         std::shared_ptr<net::HTTPServer> http, platform::TaskPool& requestWorkers) {
  MCPLifecycle::Environment environment;
  environment.accountGeneration = [account] { return account->epoch().current(); };
  environment.bearer = account->bearer();
  environment.signedInClaims = [account] { return signedInClaims(account->tokenStore(), platform::systemNow()); };
  environment.gravellionBase = config.gravellionBase;
  environment.http = std::move(http);
  environment.requestWorkers = &requestWorkers;
  environment.drainBound = drainBound(config);
  environment.socketPath = []() -> std::optional<std::filesystem::path> {
    auto container = platform::Paths::appGroupContainer(platform::kAppGroupID);
    if (!container) return std::nullopt;
    return platform::SocketRendezvous::socketPathIn(*container);
  };
  // Where MCP is served is told when it first is: an agent that serves nothing must not say it does.
  environment.httpListening = [](std::uint16_t port) { MCPLifecycle::writeStandardError(servingLine(port)); };
  environment.adminAccessRunner = MCPRequestAuthorizer::defaultRunner();
  environment.send = platform::makeCurlSend();
  environment.notifyStore = std::move(notifyStore);
  return environment;
}

LocalAILifecycle::Environment localAIEnvironment(const platform::Config::Values& config,
                                                 account::AccountServices& account,
                                                 const std::shared_ptr<platform::Defaults>& standardDefaults) {
  LocalAILifecycle::Environment environment;
  environment.preferences = [standardDefaults] { return std::make_shared<AgentPreferencesAIBridge>(standardDefaults); };
  environment.bearer = account.bearer();
  environment.cloudBase = config.gravellionBase;
  environment.send = platform::makeCurlSend();
  environment.probe = [port = config.ollamaPort] { return localai::LocalAIProviders::liveProbe(port); };
  environment.ollamaPort = config.ollamaPort;
  environment.log = platform::shellLogFunction();
  environment.runInBackground = [](std::function<void()> job) {
    return platform::TaskPool::shared().spawnDetached([job = std::move(job)](std::stop_token) { job(); });
  };
  return environment;
}

apps::UpdateConfiguration updateConfiguration(const platform::Config::Values& config) {
  return {config.gravellionBase, config.lumtaraBase, config.applicationsDir, config.updatePublicKey};
}

}  // namespace

AppDelegate::AppDelegate(platform::Config::Values config, LifecycleObserver observer,
                         lumtara::PlayerNoticePresenter playerNotices,
                         std::shared_ptr<apps::UserNotifications> updateNotices)
    : config_(std::move(config)),
      observer_(std::move(observer)),
      fileChanges_(std::make_shared<platform::FileChanges>()),
      standardDefaults_(std::make_shared<platform::Defaults>(platform::Defaults::standardFile(), fileChanges_)),
      appGroupDefaults_(account::AccessGate::sharedAppGroupDefaults(standardDefaults_)),
      secretProblems_(std::make_shared<platform::SecretStoreProblems>(platform::shellLogFunction())),
      secrets_(platform::makeSecretStore(config_.secretStoreMode, fileChanges_, secretProblems_)),
      bearerStore_(std::make_shared<AgentBearerStore>(std::make_shared<account::KeychainBearerStorage>(
          AgentBearerStore::kService, AgentBearerStore::kAccount, secrets_))),
      notificationCenter_(std::make_shared<platform::NotificationCenter>()),
      crossProcessNotifications_(platform::CrossProcessNotifications::makeForProcess()),
      signInSlot_(std::make_shared<account::WebAuthenticationSlot>()),
      requestWorkers_(std::make_unique<platform::TaskPool>(net::StreamListener::kRequestWorkers)),
      account_(account::AccountServices::make(
          accountSettings(config_),
          account::AccountServices::Collaborators{secrets_, crossProcessNotifications_, notificationCenter_,
                                                  standardDefaults_, platform::makeCurlSend(),
                                                  platform::shellLogFunction(), signInSlot_})),
      instances_(ProcessInstances::make({updateConfiguration(config_), standardDefaults_, config_.playerPort,
                                         config_.chromium, std::move(playerNotices), std::move(updateNotices)})),
      http_(
          MCPLifecycle::makeLoopbackServer({config_.httpPort, bearerStore_, instances_.renderJobs, standardDefaults_,
                                            requestWorkers_.get(), drainBound(config_), platform::shellLogFunction()})),
      mcp_(std::make_shared<MCPLifecycle>(
          mcpEnvironment(config_, account_, storeNotifier(crossProcessNotifications_), http_, *requestWorkers_))),
      localAI_(LocalAILifecycle::make(localAIEnvironment(config_, *account_, standardDefaults_))),
      settingsState_(std::make_shared<SettingsStateHolder>(standardDefaults_, bearerStore_,
                                                           [this] { return statusSnapshot(); })) {}

AppDelegate::~AppDelegate() { stop(); }

void AppDelegate::started(std::string service, std::function<void()> stopService) {
  if (observer_) observer_(service, true);
  running_.emplace_back(std::move(service), std::move(stopService));
}

// Why this order:
// 1. The login item first: it is the user's business whether or not the database opens.
// 2. The database before any service, since every service reads or writes it; one that cannot
//    be opened leaves the agent serving nothing rather than half a surface. The recents are
//    built over it (or over their fallback) whatever it did, for the panel.
// 3. The account (built with the delegate, its epoch already observing) before the MCP surface:
//    the account fence must already see sign-in changes made by the user's other programs. (The
//    bearer store, which the HTTP transport checks on its first request, exists from
//    construction.)
// 4. The MCP surface and the profile sync together, on the main thread, since the sync's access
//    flips take the surface down and up and both only ever happen there.
// 5. The Lumtara cloud-save chain, then the Gravellion push loop: they only upload what the
//    tools, the user and the product's other programs wrote.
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
    // Standard output, not the diagnostic log: a missing login item is the user's business.
    std::printf("[AppDelegate] Login Item registration failed: %s\n", error.what());
    std::fflush(stdout);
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
    MCPLifecycle::writeStandardError("QuorlinAgent: MCP is not served, the database cannot be used: " +
                                     platform::describe(storeError_));
  }
  if (store_) {
    platform::shellLog("agent store opened OK");
    if (observer_) observer_("store", true);
  }
  buildRecents();
  if (!store_) return;
  startMCPAndProfileSync();
  startLumtaraPush();
  startGravellionPush();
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
  environment.notifyStore = storeNotifier(crossProcessNotifications_);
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
    // The HTTP server and the socket's connections drain at once, each within the bound; the
    // push loops stop after them, while the requests that may have woken them are answered.
    started("MCP surface", [this] {
      mcp_->stop();
      http_->stop();
      mcp_->awaitDrains();
    });

    account::ProfileSyncer::StartArguments sync;
    sync.gate = std::make_shared<account::AccessGate>(appGroupDefaults_);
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
  });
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

void AppDelegate::stopLumtaraPush() {
  if (!lumtaraPushTriggers_ && !lumtaraPusher_) return;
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

void AppDelegate::startGravellionPush() {
  gravellion::GravellionPushClient client(config_.gravellionBase, account_->bearer(), platform::makeCurlSend());
  gravellion::GravellionPusher pusher(
      gravellion::GravellionQueries(*store_, platform::systemNow, storeNotifier(crossProcessNotifications_)),
      std::move(client), [account = account_] { return account->currentUserID(); }, platform::shellLogFunction());
  bool first = !gravellionPushTask_.valid();
  if (gravellionPushTask_.valid()) gravellionPushTask_.cancel();
  gravellionPushTask_ = pusher.runForever(kGravellionPushInterval);
  if (first) started("Gravellion push", [this] { stopGravellionPush(); });
}

void AppDelegate::stopGravellionPush() {
  if (!gravellionPushTask_.valid()) return;
  gravellionPushTask_.cancel();
  // A pass in flight ends at its next cancellation point; an upload waits for its reply,
  // which the HTTP client bounds.
  if (!gravellionPushTask_.waitFor(kStopWait)) platform::shellLog("[AppDelegate] push loop still running at stop");
  gravellionPushTask_ = {};
}

void AppDelegate::stop() {
  if (stopped_) return;
  stopped_ = true;
  while (!running_.empty()) {
    auto [service, stopService] = std::move(running_.back());
    running_.pop_back();
    if (stopService) stopService();
    if (observer_) observer_(service, false);
  }
  // The recents let go of their view model and pull, and close their fallback database; a pass
  // that outlived its wait may still hold the shared one, closed next.
  if (recents_) recents_->stop();
  // A task that outlived its wait above may still hold a copy of the store: closing it here
  // waits for its query under way and fails its later ones, so the file is closed before the
  // process ends, the write-ahead log folded in and removed.
  if (store_) {
    store_->close();
    store_.reset();
    if (observer_) observer_("store", false);
  }
}

mcp::MCPStatusSnapshot AppDelegate::statusSnapshot() const {
  auto snapshot = mcp_->statusSnapshot();
  if (storeError_) snapshot.storeProblem = platform::describe(storeError_);
  snapshot.secretProblems = secretProblems_->current();
  return snapshot;
}

DesktopServices AppDelegate::desktopServices() {
  DesktopServices services;
  services.settingsState = settingsState_;
  services.openURL = browserOpener(config_.browser);
  services.updateHub = instances_.updateHub;
  services.menuBar = [this, hub = services.updateHub,
                      openURL = services.openURL](const std::shared_ptr<apps::InstallState>& install) {
    return menuBarServices(account_, recents_.get(), hub, install, openURL);
  };
  if (recents_) services.recents = recents_->viewModel();
  services.accountTab = account_->accountTabEnvironment();
  services.recentsTab.signedInUserID = [account = account_] { return account->currentUserID(); };
  services.recentsTab.clearRecents = [this](const std::string& userID) {
    if (!store_) {
      if (storeError_) std::rethrow_exception(storeError_);
      throw platform::Error(store::AgentStore::kErrorDomain, store::AgentStore::kNoContainer, "the database is closed");
    }
    recents::RecentsQueries(*store_, storeNotifier(crossProcessNotifications_)).clear(userID);
  };
  services.httpPort = config_.httpPort;
  services.toolRegistry = [mcp = mcp_] { return mcp->registrySnapshot(); };
  services.localAITabProviders = [localAI = localAI_] { return localAI->tabProviders(); };
  services.appGroupDefaults = appGroupDefaults_;
  services.standardDefaults = standardDefaults_;
  services.updaterController = instances_.updaterController;
  services.playerStatus = instances_.playerLaunchStatus.get();
  services.launchPlayer = [launcher = instances_.playerLauncher] { return launcher->launch("menubar", false); };
  services.panelInstall = apps::InstallState::make(updateConfiguration(config_));
  services.makeRevertSection = [hub = instances_.updateHub, defaults = standardDefaults_,
                                updates = updateConfiguration(config_)] {
    return apps::RevertSectionModel::make(hub, defaults, updates);
  };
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
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto signIns = center->observe(account::kAuthChangedNotification, [alive, shared] {
      platform::MainExecutor::shared().post([alive, shared] {
        if (*alive) (*shared)();
      });
    });
    auto surface = mcp->observeSurface([alive, shared] {
      if (*alive) (*shared)();
    });
    auto both = std::make_shared<std::pair<platform::Subscription, platform::Subscription>>(std::move(signIns),
                                                                                            std::move(surface));
    return platform::Subscription([alive, both] {
      *alive = false;
      both->first.reset();
      both->second.reset();
    });
  };
  return services;
}

void AppDelegate::open(const std::vector<std::string>& urls) {
  URLRoutes routes;
  routes.deliverCallback = [slot = signInSlot_](const std::string& url) { return slot->deliverCallback(url); };
  routes.isAdmin = [account = account_] { return account->isAdminClaim(); };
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
