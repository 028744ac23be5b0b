#include "QuorlinAgent/app/MenuBarServices.h"

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/ProfileSyncer.h"
#include "QuorlinAgent/account/SignOut.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Process.h"

namespace quorlin::app {
namespace {
// The Rivulane product's web site.
constexpr const char* kRivulaneURL = "https://rivulane.quorlin.com/";
}  // namespace

void openWithBrowser(const std::string& url) { platform::spawnDetachedProcess({platform::Config::browser(), url}); }

MenuBarViewModel::Services productionMenuBarServices() {
  MenuBarViewModel::Services services;
  services.isSignedIn = [] { return account::AuthSession::isSignedIn(); };
  services.isAdminClaim = [] { return account::isAdminClaim(); };
  services.refreshProfileNow = [] { account::ProfileSyncer::shared().refreshNow(); };
  services.pullAndReload = [](std::function<void()> done) { AppRecentsHolder::shared().pullAndReload(std::move(done)); };
  services.validAccessToken = [] { return account::AuthSession::shared().validAccessToken(); };
  services.pushProfile = [] { account::NativeAuthService::shared().pushProfile(); };
  services.signIn = [] { account::NativeAuthService::shared().signIn(); };
  services.log = platform::shellLogFunction();
  services.signOut = [log = services.log] {
    return account::signOut(*platform::Defaults::standard(), account::AuthTokenStore::shared(),
                            account::postAuthChanged, log);
  };
  services.openProduct = [](recents::QuorlinApp app) { openWithBrowser(std::string(recents::rawValue(app)) + "://home"); };
  services.openURL = openWithBrowser;
  services.rivulaneURL = kRivulaneURL;
  return services;
}

}  // namespace quorlin::app
