#include "QuorlinAgent/app/MenuBarServices.h"

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/ProfileSyncer.h"
#include "QuorlinAgent/account/SignOut.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Process.h"

namespace quorlin::app {
namespace {
// The Rivulane product's web site.
constexpr const char* kRivulaneURL = "https://rivulane.quorlin.com/";
}  // namespace

void openWithBrowser(const std::string& url) { platform::spawnDetachedProcess({platform::Config::browser(), url}); }

apps::UpdatableApp updatableApp(recents::QuorlinApp product) {
  return product == recents::QuorlinApp::lumtara ? apps::UpdatableApp::lumtara : apps::UpdatableApp::gravellion;
}

MenuBarViewModel::Services productionMenuBarServices(const std::shared_ptr<apps::InstallState>& install) {
  MenuBarViewModel::Services services;
  services.isSignedIn = [] { return account::AuthSession::isSignedIn(); };
  services.isAdminClaim = [] { return account::isAdminClaim(); };
  services.refreshProfileNow = [] { account::ProfileSyncer::shared().refreshNow(); };
  services.pullAndReload = [](std::function<void()> done) {
    AppRecentsHolder::shared().pullAndReload(std::move(done));
  };
  services.validAccessToken = [] { return account::AuthSession::shared().validAccessToken(); };
  services.pushProfile = [] { account::NativeAuthService::shared().pushProfile(); };
  services.signIn = [] { account::NativeAuthService::shared().signIn(); };
  services.log = platform::shellLogFunction();
  services.signOut = [log = services.log] {
    return account::signOut(*platform::Defaults::standard(), account::AuthTokenStore::shared(),
                            account::postAuthChanged, log);
  };
  services.refreshInstalled = [install] { install->refreshInstalled(); };
  services.checkAllUpdates = [] { apps::UpdateHub::shared()->checkAll(); };
  services.productState = [install](recents::QuorlinApp product) {
    auto app = updatableApp(product);
    MenuBarViewModel::ProductState state;
    auto installed = install->installed().find(app);
    state.installed = installed != install->installed().end() && installed->second;
    state.busy = install->isBusy(app);
    state.statusText = install->statusText(app);
    state.progress = install->progress(app);
    auto phase = install->phase().find(app);
    state.failed = phase != install->phase().end() && phase->second.kind == apps::InstallPhase::Kind::failed;
    return state;
  };
  services.install = [install](recents::QuorlinApp product) { install->install(updatableApp(product)); };
  services.openProduct = [](recents::QuorlinApp product) { apps::AppLinks::open(updatableApp(product)); };
  services.openURL = openWithBrowser;
  services.rivulaneURL = kRivulaneURL;
  return services;
}

}  // namespace quorlin::app
