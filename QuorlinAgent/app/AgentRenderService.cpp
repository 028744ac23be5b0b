/*
 * Wires the render service for the agent. makeHost builds the page host with closures that read
 * the page base and make the profile folder only when called. makeJobs pairs the clip cache with
 * that host as its renderer, and routes serves the queue over HTTP. The cache and the routes are
 * handed cacheEnabled itself, not its value, so each of them asks again every time.
 */
#include "QuorlinAgent/app/AgentRenderService.h"

#include <unistd.h>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Paths.h"

namespace quorlin::app::AgentRenderService {

bool cacheEnabled() {
  // A load that throws a std::exception yields the default switch instead of reaching the render
  // job.
  try {
    return AgentPreferences::load(*platform::Defaults::standard()).renderCacheEnabled;
  } catch (const std::exception&) {
    return AgentPreferences::Snapshot::defaults.renderCacheEnabled;
  }
}

std::shared_ptr<render::RenderWebViewHost> makeHost() {
  render::RenderWebViewHost::Environment environment;
  environment.renderWebBase = [] {
    return platform::Defaults::standard()->stringValue(render::RenderWebViewHost::webUrlDefaultsKey);
  };
  environment.profileFolder = []() -> std::optional<std::filesystem::path> {
    auto folder = platform::Paths::dataHome() / "quorlin" / "render-browser";
    // When the private folder cannot be made, the host gets no profile folder.
    if (!platform::Paths::ensurePrivateFolder(folder)) return std::nullopt;
    return folder;
  };
  // An effective user id of 0 means root, and only then is the sandbox off.
  environment.sandbox = ::geteuid() != 0;
  return std::make_shared<render::RenderWebViewHost>(std::move(environment));
}

std::shared_ptr<render::AgentRenderJobs> makeJobs(std::shared_ptr<render::RenderWebViewHost> host) {
  // The renderer holds the host, so a render under way keeps it whoever lets go of it first.
  return render::AgentRenderJobs::create(
      render::RenderCache(render::RenderCache::defaultDirectory(), render::RenderCache::defaultMaxBytes, cacheEnabled),
      [host = std::move(host)](const std::string& inputJSON, const render::RenderProgressFunction& onProgress) {
        return host->render(inputJSON, onProgress);
      });
}

std::shared_ptr<render::RenderHTTPRoutes> routes(std::shared_ptr<render::AgentRenderJobs> jobs) {
  return std::make_shared<render::RenderHTTPRoutes>(std::move(jobs), cacheEnabled);
}

}  // namespace quorlin::app::AgentRenderService
