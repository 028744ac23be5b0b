#pragma once

#include <memory>
#include <string>

#include "QuorlinAgent/platform/Defaults.h"

#include "QuorlinAgent/render/AgentRenderJobs.h"
#include "QuorlinAgent/render/RenderHTTPRoutes.h"
#include "QuorlinAgent/render/RenderWebViewHost.h"

namespace quorlin::app {

// The render service as the agent runs it.
namespace AgentRenderService {

// Whether clips may be cached: the preferences' renderCacheEnabled, read afresh from
// `preferences` (the process's standard defaults) at every call, so the settings' switch acts on
// the next job without a restart.
bool cacheEnabled(const platform::Defaults& preferences);

// The render page host of the agent: the page base stored in `preferences`, the configured
// browser `chromium` (QUORLIN_CHROMIUM: a path, or a name looked up on PATH), the profile
// $XDG_DATA_HOME/quorlin/render-browser/, the sandbox unless running as root. Starts nothing: the
// browser comes with the first job.
std::shared_ptr<render::RenderWebViewHost> makeHost(std::shared_ptr<platform::Defaults> preferences,
                                                    std::string chromium);

// The process's one render job queue: the clip cache in its default folder under the 2 GiB cap,
// switched by cacheEnabled() over `preferences`, and `host` as its renderer. Kept by the
// composition root for the whole process, so that a job id stays answerable until its job has
// been finished for the queue's retention time.
std::shared_ptr<render::AgentRenderJobs> makeJobs(std::shared_ptr<render::RenderWebViewHost> host,
                                                  std::shared_ptr<platform::Defaults> preferences);

// The routes the HTTP server serves under "/render", over `jobs`, the cache switch read from
// `preferences`.
std::shared_ptr<render::RenderHTTPRoutes> routes(std::shared_ptr<render::AgentRenderJobs> jobs,
                                                 std::shared_ptr<platform::Defaults> preferences);

}  // namespace AgentRenderService
}  // namespace quorlin::app
