// The composition root's construction: every service built from the configuration read once,
// and the collaborators each is wired to. The start-up, the stop order, the desktop's services
// and the URL routes live in the AppDelegate*.cpp files beside this one.

#include "QuorlinAgent/app/AppDelegate.h"

#include <filesystem>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/app/AgentPreferencesAIBridge.h"
#include "QuorlinAgent/app/MCPProfileProvider.h"
#include "QuorlinAgent/app/ServingLine.h"
#include "QuorlinAgent/apps/UpdatableApp.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/SocketRendezvous.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace quorlin::app {
namespace {

// Aggregate initialisation is positional, so this brace list must follow the field order of
// account::AccountServices::Settings. Reordering either side can silently swap fields of the same
// type.
account::AccountServices::Settings accountSettings(const platform::Config::Values& config) {
  return {config.identityBase,        config.oauthClientID, config.oauthAudience, config.gravellionBase,
          config.adminClaimNamespace, config.adminEmails,   config.browser};
}

// The edge is given objects the delegate already owns rather than building its own. It therefore
// verifies against the process's one bearer store and serves the one render queue.
LoopbackEdge::Settings edgeSettings(const platform::Config::Values& config,
                                    std::shared_ptr<AgentBearerStore> bearerStore,
                                    std::shared_ptr<render::AgentRenderJobs> renderJobs,
                                    std::shared_ptr<platform::Defaults> preferences) {
  LoopbackEdge::Settings settings;
  settings.port = config.httpPort;
  settings.bearerStore = std::move(bearerStore);
  settings.renderJobs = std::move(renderJobs);
  settings.preferences = std::move(preferences);
  // How long a take-down and the agent's stop let the requests already read run.
  settings.drainBound = config.drainBound.value_or(net::StreamListener::kDrainBound);
  settings.log = platform::shellLogFunction();
  // Where MCP is served is told when it first is: an agent that serves nothing must not say it does.
  settings.listening = [](std::uint16_t port) { platform::writeStandardError(servingLine(port)); };
  return settings;
}

// The account is taken by shared pointer because the lambdas below copy it, keeping the account
// alive as long as the MCP surface holds them.
MCPLifecycle::Environment mcpEnvironment(const platform::Config::Values& config,
                                         const std::shared_ptr<account::AccountServices>& account,
                                         std::function<void(const store::StoreScope&)> notifyStore,
                                         std::shared_ptr<LoopbackEdge> edge) {
  MCPLifecycle::Environment environment;
  // Read at each call, so MCP work sees the account's epoch as it is then, not as it was at
  // construction.
  environment.accountGeneration = [account] { return account->epoch().current(); };
  environment.bearer = account->bearer();
  // Computed at each call from the token store and the system clock of that moment.
  environment.signedInClaims = [account] { return signedInClaims(account->tokenStore(), platform::systemNow()); };
  environment.gravellionBase = config.gravellionBase;
  environment.edge = std::move(edge);
  // Resolved at each call. Without an application group container there is no socket path; the
  // file name inside the container is left to SocketRendezvous.
  environment.socketPath = []() -> std::optional<std::filesystem::path> {
    auto container = platform::Paths::appGroupContainer(platform::kAppGroupID);
    if (!container) return std::nullopt;
    return platform::SocketRendezvous::socketPathIn(*container);
  };
  environment.adminAccessRunner = MCPRequestAuthorizer::defaultRunner();
  // Each environment gets its own send function from makeCurlSend.
  environment.send = platform::makeCurlSend();
  environment.notifyStore = std::move(notifyStore);
  return environment;
}

LocalAILifecycle::Environment localAIEnvironment(const platform::Config::Values& config,
                                                 account::AccountServices& account,
                                                 const std::shared_ptr<platform::Defaults>& standardDefaults) {
  LocalAILifecycle::Environment environment;
  // This is a factory rather than one shared bridge: each call makes a fresh bridge over the
  // standard defaults.
  environment.preferences = [standardDefaults] { return std::make_shared<AgentPreferencesAIBridge>(standardDefaults); };
  environment.bearer = account.bearer();
  environment.cloudBase = config.gravellionBase;
  environment.send = platform::makeCurlSend();
  // One session for the probe and the providers it finds; the registry's owner holds it.
  auto ollama = localai::OllamaLoopback::makeSession();
  // The probe copies the session and port, so it stays usable after this environment is moved into
  // the lifecycle.
  environment.probe = [ollama, port = config.ollamaPort] { return localai::LocalAIProviders::liveProbe(ollama, port); };
  environment.ollamaSession = ollama;
  environment.ollamaPort = config.ollamaPort;
  environment.log = platform::shellLogFunction();
  // Jobs run detached on the shared task pool, and the wrapper does not look at the pool's stop
  // token.
  environment.runInBackground = [](std::function<void()> job) {
    return platform::TaskPool::shared().spawnDetached([job = std::move(job)](std::stop_token) { job(); });
  };
  return environment;
}

}  // namespace

// Members are built in declaration order, and the list follows it. The file watcher comes before
// the defaults over it, the secret problems before the store reporting to them, and the secrets
// before the bearer store. The centres and sign-in slot precede the account, the render queue in
// instances_ precedes the edge, and the edge precedes the MCP surface. settingsState_ captures
// this for its status callback, so that callback is valid only as long as the delegate.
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
      account_(account::AccountServices::make(
          accountSettings(config_),
          account::AccountServices::Collaborators{secrets_, crossProcessNotifications_, notificationCenter_,
                                                  standardDefaults_, platform::makeCurlSend(),
                                                  platform::shellLogFunction(), signInSlot_})),
      instances_(ProcessInstances::make({updateConfiguration(), standardDefaults_, config_.playerPort, config_.chromium,
                                         std::move(playerNotices), std::move(updateNotices)})),
      edge_(std::make_shared<LoopbackEdge>(
          edgeSettings(config_, bearerStore_, instances_.renderJobs, standardDefaults_))),
      mcp_(std::make_shared<MCPLifecycle>(mcpEnvironment(config_, account_, storeNotifier(), edge_))),
      localAI_(LocalAILifecycle::make(localAIEnvironment(config_, *account_, standardDefaults_))),
      settingsState_(std::make_shared<SettingsStateHolder>(standardDefaults_, bearerStore_,
                                                           [this] { return statusSnapshot(); })) {}

// stop() runs first, so its closures find every member they use; the members then go in reverse
// declaration order.
AppDelegate::~AppDelegate() { stop(); }

std::function<void(const store::StoreScope&)> AppDelegate::storeNotifier() const {
  // It holds the centre, so a task that outlived stop() and still writes finds it.
  return [crossProcess = crossProcessNotifications_](const store::StoreScope& scope) {
    // Posts only across processes; the in-process centre is not told here.
    store::StoreNotifications::post(*crossProcess, scope);
  };
}

// Read from config_ during construction, while instances_ is built, so config_ must stay declared
// before instances_.
apps::UpdateConfiguration AppDelegate::updateConfiguration() const {
  return {config_.gravellionBase, config_.lumtaraBase, config_.applicationsDir, config_.updatePublicKey};
}

}  // namespace quorlin::app
