// Where the composition root sends the URLs of an open-URL event.

#include "QuorlinAgent/app/AppDelegate.h"

#include "QuorlinAgent/lumtara/PlayerLauncher.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::app {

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
