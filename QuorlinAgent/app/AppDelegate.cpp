#include "QuorlinAgent/app/AppDelegate.h"

#include <chrono>
#include <cstdio>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/account/ProfileSyncer.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/LoginItem.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/gravellion/GravellionPushClient.h"
#include "QuorlinAgent/gravellion/GravellionPusher.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::app {
namespace {

constexpr const char* kProfilePath = "/api/user/profile";
constexpr double kGravellionPushInterval = 60;
constexpr double kProfileSyncInterval = 300;
constexpr double kProfileSyncMaxInterval = 3600;
// How long stop() waits for a push pass in flight.
constexpr std::chrono::milliseconds kStopWait{5000};

bool isSchemeCharacter(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// What RFC 3986 allows anywhere in a URL, "%" included; everything else makes the text no URL.
bool isURLCharacter(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

std::string lowercased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

AppDelegate::~AppDelegate() { stop(); }

// Why this order:
// 1. The login item first: it is the user's business whether or not the database opens.
// 2. The database before any service, since every service reads or writes it; one that cannot
//    be opened leaves the agent serving nothing rather than half a surface.
// 3. The account epoch and the bearer secret before the MCP surface: the HTTP transport checks
//    the bearer on its first request, and the account fence must already see sign-in changes
//    made by the user's other programs.
// 4. The MCP surface and the profile sync together, on the main thread, since the sync's access
//    flips take the surface down and up and both only ever happen there.
// 5. The Gravellion push loop last: it only uploads what the tools and the user wrote.
void AppDelegate::applicationDidFinishLaunching() {
  registerLoginItem();
  openStoreAndStartServices();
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
    store_ = store::AgentStore::sharedAppGroup(platform::kAppGroupID, agentMigrations());
  } catch (...) {
    platform::shellLog("agent store open failed: " + platform::describe(std::current_exception()));
    return;
  }
  platform::shellLog("agent store opened OK");
  startMCPAndProfileSync();
  startGravellionPush();
}

void AppDelegate::startMCPAndProfileSync() {
  bearerStore_ = std::make_shared<AgentBearerStore>(std::make_shared<account::KeychainBearerStorage>(
      AgentBearerStore::kService, AgentBearerStore::kAccount, platform::makeSecretStore()));
  // Sign-in changes made by the user's other programs move this process's epoch from now on.
  account::AuthAccountEpoch::shared();

  platform::MainExecutor::shared().post([this] {
    if (stopped_) return;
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
      [] { return account::currentUserID(); }, platform::shellLogFunction());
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

void AppDelegate::startGravellionPush() {
  gravellion::GravellionPushClient client(platform::Config::gravellionBase(), account::AuthSession::shared().bearer(),
                                          gravellion::GravellionPushClient::defaultSend());
  gravellion::GravellionPusher pusher(gravellion::GravellionQueries(*store_), std::move(client),
                                      [] { return account::currentUserID(); }, platform::shellLogFunction());
  if (gravellionPushTask_.valid()) gravellionPushTask_.cancel();
  gravellionPushTask_ = pusher.runForever(kGravellionPushInterval);
}

void AppDelegate::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (gravellionPushTask_.valid()) {
    gravellionPushTask_.cancel();
    // A pass in flight ends at its next cancellation point; an upload waits for its reply,
    // which the HTTP client bounds.
    if (!gravellionPushTask_.waitFor(kStopWait)) platform::shellLog("[AppDelegate] push loop still running at stop");
    gravellionPushTask_ = {};
  }
  account::ProfileSyncer::shared().stop();
  MCPLifecycle::shared().stop();
  bearerStore_.reset();
  store_.reset();
}

void AppDelegate::open(const std::vector<std::string>& urls) {
  for (const auto& url : urls) routeURL(url, account::WebAuthenticationSession::deliverCallback, platform::shellLogFunction());
}

void AppDelegate::routeURL(const std::string& url, const std::function<bool(const std::string&)>& deliverCallback,
                           const platform::LogFunction& log) {
  auto parts = schemeAndHost(url);
  bool isSignInCallback = parts.scheme && lowercased(*parts.scheme) == "quorlin" && parts.host &&
                          lowercased(*parts.host) == "callback";
  if (isSignInCallback && deliverCallback(url)) return;
  log(ignoredURLLine(url));
}

std::string AppDelegate::ignoredURLLine(std::string_view url) {
  auto parts = schemeAndHost(url);
  return "[AppDelegate] ignored URL " + parts.scheme.value_or("?") + "://" + parts.host.value_or("");
}

AppDelegate::SchemeAndHost AppDelegate::schemeAndHost(std::string_view url) {
  for (char c : url) {
    if (!isURLCharacter(c)) return {};
  }
  SchemeAndHost parts;
  auto colon = url.find(':');
  bool hasScheme = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; hasScheme && i < colon; ++i) hasScheme = isSchemeCharacter(url[i], i == 0);
  std::string_view rest = url;
  if (hasScheme) {
    parts.scheme = std::string(url.substr(0, colon));
    rest = url.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return parts;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return parts;
    authority = authority.substr(0, close + 1);
  } else if (auto port = authority.find(':'); port != std::string_view::npos) {
    authority = authority.substr(0, port);
  }
  if (!authority.empty()) parts.host = std::string(authority);
  return parts;
}

}  // namespace quorlin::app
