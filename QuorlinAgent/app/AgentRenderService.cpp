#include "QuorlinAgent/app/AgentRenderService.h"

#include <unistd.h>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Paths.h"

namespace quorlin::app::AgentRenderService {

bool cacheEnabled(const platform::Defaults& preferences) {
  try {
    return AgentPreferences::load(preferences).renderCacheEnabled;
  } catch (const std::exception&) {
    return AgentPreferences::Snapshot::defaults.renderCacheEnabled;
  }
}

std::shared_ptr<render::RenderWebViewHost> makeHost(std::shared_ptr<platform::Defaults> preferences,
                                                    std::string chromium) {
  render::RenderWebViewHost::Environment environment;
  environment.renderWebBase = [preferences = std::move(preferences)] {
    return preferences->stringValue(render::RenderWebViewHost::webUrlDefaultsKey);
  };
  environment.findChromium = [chromium = std::move(chromium)] {
    return render::DevToolsBrowser::findExecutable(chromium);
  };
  environment.profileFolder = []() -> std::optional<std::filesystem::path> {
    auto folder = platform::Paths::dataHome() / "quorlin" / "render-browser";
    if (!platform::Paths::ensurePrivateFolder(folder)) return std::nullopt;
    return folder;
  };
  environment.sandbox = ::geteuid() != 0;
  return std::make_shared<render::RenderWebViewHost>(std::move(environment));
}

std::shared_ptr<render::AgentRenderJobs> makeJobs(std::shared_ptr<render::RenderWebViewHost> host,
                                                  std::shared_ptr<platform::Defaults> preferences) {
  // The renderer holds the host, so a render under way keeps it whoever lets go of it first.
  return render::AgentRenderJobs::create(
      render::RenderCache(render::RenderCache::defaultDirectory(), render::RenderCache::defaultMaxBytes,
                          [preferences = std::move(preferences)] { return cacheEnabled(*preferences); }),
      [host = std::move(host)](const std::string& inputJSON, const render::RenderProgressFunction& onProgress) {
        return host->render(inputJSON, onProgress);
      });
}

std::shared_ptr<render::RenderHTTPRoutes> routes(std::shared_ptr<render::AgentRenderJobs> jobs,
                                                 std::shared_ptr<platform::Defaults> preferences) {
  return std::make_shared<render::RenderHTTPRoutes>(
      std::move(jobs), [preferences = std::move(preferences)] { return cacheEnabled(*preferences); });
}

}  // namespace quorlin::app::AgentRenderService
