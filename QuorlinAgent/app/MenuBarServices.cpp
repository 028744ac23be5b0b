#include "QuorlinAgent/app/MenuBarServices.h"

#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Process.h"

namespace quorlin::app {
namespace {
// The Rivulane product's web site.
constexpr const char* kRivulaneURL = "https://rivulane.quorlin.com/";
}  // namespace

URLOpener browserOpener(std::string program) {
  return [program = std::move(program)](const std::string& url) { platform::spawnDetachedProcess({program, url}); };
}

apps::UpdatableApp updatableApp(recents::QuorlinApp product) {
  return product == recents::QuorlinApp::lumtara ? apps::UpdatableApp::lumtara : apps::UpdatableApp::gravellion;
}

MenuBarViewModel::Services menuBarServices(account::AccountServices& account, AppRecentsHolder* recents,
                                           std::shared_ptr<apps::UpdateHub> hub,
                                           const std::shared_ptr<apps::InstallState>& install, URLOpener openURL) {
  MenuBarViewModel::Services services;
  services.isSignedIn = [&account] { return account.isSignedIn(); };
  services.isAdminClaim = [&account] { return account.isAdminClaim(); };
  services.refreshProfileNow = [&account] { account.profileSyncer().refreshNow(); };
  services.pullAndReload = [recents](const std::function<void()>& done) {
    if (recents) {
      recents->pullAndReload(done);
    } else if (done) {
      done();
    }
  };
  services.validAccessToken = [&account] { return account.session().validAccessToken(); };
  services.pushProfile = [&account] { account.nativeAuth().pushProfile(); };
  services.signIn = [&account] { account.nativeAuth().signIn(); };
  services.log = platform::shellLogFunction();
  services.signOut = [&account] { return account.signOut(); };
  services.refreshInstalled = [install] { install->refreshInstalled(); };
  services.checkAllUpdates = [hub = std::move(hub)] { hub->checkAll(); };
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
  services.openProduct = [openURL](recents::QuorlinApp product) {
    apps::AppLinks::open(updatableApp(product), openURL);
  };
  services.openURL = std::move(openURL);
  services.rivulaneURL = kRivulaneURL;
  return services;
}

}  // namespace quorlin::app
