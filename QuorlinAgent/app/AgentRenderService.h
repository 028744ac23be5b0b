#pragma once

#include <memory>

#include "QuorlinAgent/render/AgentRenderJobs.h"
#include "QuorlinAgent/render/RenderHTTPRoutes.h"

namespace quorlin::app {

// The render service as the agent runs it.
namespace AgentRenderService {

// Whether clips may be cached: the preferences' renderCacheEnabled, read afresh from the standard
// defaults at every call, so the settings' switch acts on the next job without a restart.
bool cacheEnabled();

// The process's one render job queue: the clip cache in its default folder under the 2 GiB cap,
// switched by cacheEnabled(), and the render page host as its renderer. Made on first use.
std::shared_ptr<render::AgentRenderJobs> productionJobs();

// The routes the HTTP server serves under "/render", over the production queue.
std::shared_ptr<render::RenderHTTPRoutes> routes();

}  // namespace AgentRenderService
}  // namespace quorlin::app
