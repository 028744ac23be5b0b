#include "QuorlinAgent/app/AgentRenderService.h"

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/render/RenderWebViewHost.h"

namespace quorlin::app::AgentRenderService {

bool cacheEnabled() {
  try {
    return AgentPreferences::load(*platform::Defaults::standard()).renderCacheEnabled;
  } catch (const std::exception&) {
    return AgentPreferences::Snapshot::defaults.renderCacheEnabled;
  }
}

std::shared_ptr<render::AgentRenderJobs> productionJobs() {
  // Lives for the whole process: a job id stays answerable until its job has been finished for
  // the queue's retention time.
  static auto jobs = render::AgentRenderJobs::create(
      render::RenderCache(render::RenderCache::defaultDirectory(), render::RenderCache::defaultMaxBytes, cacheEnabled),
      [](const std::string& inputJSON, const render::RenderProgressFunction& onProgress) {
        return render::RenderWebViewHost::shared().render(inputJSON, onProgress);
      });
  return jobs;
}

std::shared_ptr<render::RenderHTTPRoutes> routes() {
  return std::make_shared<render::RenderHTTPRoutes>(productionJobs(), cacheEnabled);
}

}  // namespace quorlin::app::AgentRenderService
