#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "QuorlinAgent/mcp/RenderRouteHandler.h"
#include "QuorlinAgent/render/AgentRenderJobs.h"

namespace quorlin::render {

using mcp::RenderHTTPResponse;

// The render service's entry point on the loopback HTTP listener: ping, submit, status and file
// under "/render", without any credential. Every reply is JSON with keys ascending (but the clip
// itself) and carries the CORS header that lets an allowed page read it. Requests whose Host is
// not this listener (a rebound DNS name) and submissions from a page of another origin are
// refused. Keeps no state of its own; several requests may be handled at once, and none waits
// for a render.
class RenderHTTPRoutes : public mcp::RenderRouteHandler {
 public:
  // `cacheEnabled` is asked at every ping; `listenerPort` gives the port the listener is bound
  // to, as the Host header names it.
  RenderHTTPRoutes(std::shared_ptr<AgentRenderJobs> jobs, std::function<bool()> cacheEnabled,
                   std::function<std::uint16_t()> listenerPort);

  RenderHTTPResponse handle(const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& headers, const std::string& body) override;

 private:
  RenderHTTPResponse route(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& headers, const std::string& body);
  RenderHTTPResponse submit(const std::map<std::string, std::string>& headers, const std::string& body);
  RenderHTTPResponse file(const std::string& jobId);
  bool hostAllowed(const std::map<std::string, std::string>& headers) const;

  const std::shared_ptr<AgentRenderJobs> jobs_;
  const std::function<bool()> cacheEnabled_;
  const std::function<std::uint16_t()> listenerPort_;
};

}  // namespace quorlin::render
