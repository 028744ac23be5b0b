/*
 * Wires the tray panel's service functions to the running agent's account, recents holder, update
 * hub and install state. Calls backed by the account hold only a weak reference and lock it for
 * each call, so they answer false or do nothing once the account is gone. The install-state and
 * hub closures keep their shared pointers alive as long as the Services value exists.
 */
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
  // Launches and returns at once; the program and the URL make up the whole argument list.
  return [program = std::move(program)](const std::string& url) { platform::spawnDetachedProcess({program, url}); };
}

apps::UpdatableApp updatableApp(recents::QuorlinApp product) {
  // Every product other than lumtara maps to gravellion.
  return product == recents::QuorlinApp::lumtara ? apps::UpdatableApp::lumtara : apps::UpdatableApp::gravellion;
}

MenuBarViewModel::Services menuBarServices(const std::shared_ptr<account::AccountServices>& account,
                                           AppRecentsHolder* recents, std::shared_ptr<apps::UpdateHub> hub,
                                           const std::shared_ptr<apps::InstallState>& install, URLOpener openURL) {
  MenuBarViewModel::Services services;
  // The panel's sign-in and token reads run in tasks that may outlive the panel and the root (a
  // sign-in waits minutes for the browser): each holds the account only while it runs.
  std::weak_ptr<account::AccountServices> weak = account;
  services.isSignedIn = [weak] {
    auto account = weak.lock();
    return account && account->isSignedIn();
  };
  services.isAdminClaim = [weak] {
    auto account = weak.lock();
    return account && account->isAdminClaim();
  };
  services.refreshProfileNow = [weak] {
    if (auto account = weak.lock()) account->profileSyncer().refreshNow();
  };
  // With no recents holder, `done` is still called at once, so the panel's refresh chain goes on.
  services.pullAndReload = [recents](const std::function<void()>& done) {
    if (recents) {
      recents->pullAndReload(done);
    } else if (done) {
      done();
    }
  };
  // Read directly from `account` when the services are built, so `account` must be non-null at
  // that point.
  services.validAccessToken = account->bearer();
  services.pushProfile = [weak] {
    if (auto account = weak.lock()) account->nativeAuth().pushProfile();
  };
  services.signIn = [weak] {
    auto account = weak.lock();
    // A gone account is reported as a canceled login, so the panel treats it as the end of the
    // wait rather than a worded failure.
    if (!account) throw account::WebAuthenticationSession::canceledLoginError();
    account->nativeAuth().signIn();
  };
  services.log = platform::shellLogFunction();
  services.signOut = [weak] {
    auto account = weak.lock();
    return account && account->signOut();
  };
  // install and hub are dereferenced on each call without a check, so both must be non-null.
  services.refreshInstalled = [install] { install->refreshInstalled(); };
  services.checkAllUpdates = [hub = std::move(hub)] { hub->checkAll(); };
  services.productState = [install](recents::QuorlinApp product) {
    auto app = updatableApp(product);
    MenuBarViewModel::ProductState state;
    auto installed = install->installed().find(app);
    // An app missing from the installed map counts as not installed; a missing phase entry
    // likewise counts as not failed.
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
