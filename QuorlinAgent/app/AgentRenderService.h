#pragma once

#include <memory>

#include "QuorlinAgent/render/AgentRenderJobs.h"
#include "QuorlinAgent/render/RenderHTTPRoutes.h"
#include "QuorlinAgent/render/RenderWebViewHost.h"

namespace quorlin::app {

// The render service as the agent runs it.
namespace AgentRenderService {

// Whether clips may be cached: the preferences' renderCacheEnabled, read afresh from the standard
// defaults at every call, so the settings' switch acts on the next job without a restart.
bool cacheEnabled();

// The render page host of the agent: the standard defaults' page base, QUORLIN_CHROMIUM or
// chromium on PATH, the profile $XDG_DATA_HOME/quorlin/render-browser/, the sandbox unless
// running as root. Starts nothing: the browser comes with the first job.
std::shared_ptr<render::RenderWebViewHost> makeHost();

// The process's one render job queue: the clip cache in its default folder under the 2 GiB cap,
// switched by cacheEnabled(), and `host` as its renderer. Kept by the composition root for the
// whole process, so that a job id stays answerable until its job has been finished for the
// queue's retention time.
std::shared_ptr<render::AgentRenderJobs> makeJobs(std::shared_ptr<render::RenderWebViewHost> host);

// The routes the HTTP server serves under "/render", over `jobs`.
std::shared_ptr<render::RenderHTTPRoutes> routes(std::shared_ptr<render::AgentRenderJobs> jobs);

}  // namespace AgentRenderService
}  // namespace quorlin::app
