#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/net/HTTPRoute.h"
#include "QuorlinAgent/render/AgentRenderJobs.h"

namespace quorlin::render {

// The render service's entry point on the loopback HTTP server, mounted at "/render" and below:
// ping, submit, status and file, without any credential. Every reply is JSON with keys
// ascending (but the clip itself) and carries the CORS header that lets an allowed page read
// it; so do the refusals the server makes for the route. What a request may not have is
// refused from its head: an unknown path or method, a submission from a page of another
// origin. Keeps no state of its own; several requests may be handled at once, and none waits
// for a render.
class RenderHTTPRoutes : public net::HTTPRoute {
 public:
  // The largest body a render request may carry: a submission holds a shot's input JSON, never
  // a clip.
  static constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
  // Render requests served at once, reading their bodies or writing their replies: a quarter of
  // the server's connections, so that pages and peers without any credential can never hold
  // the ones MCP clients need.
  static constexpr std::size_t kMaxConnections = 16;

  // `cacheEnabled` is asked at every ping.
  RenderHTTPRoutes(std::shared_ptr<AgentRenderJobs> jobs, std::function<bool()> cacheEnabled);

  // An unknown path or method (404) and a submission from a page of another origin (403).
  std::optional<net::HTTPResponse> refusalOfHead(const net::HTTPRequest& head) const override;
  // Never throws: a failure is a 500 with its description.
  net::HTTPResponse answer(const net::HTTPRequest& request) override;
  net::HTTPResponse refusal(net::HTTPRefusal reason, const net::HTTPRequest& head) const override;

 private:
  net::HTTPResponse submit(const std::string& body);
  net::HTTPResponse status(const std::string& jobId);
  net::HTTPResponse file(const std::string& jobId);

  const std::shared_ptr<AgentRenderJobs> jobs_;
  const std::function<bool()> cacheEnabled_;
};

}  // namespace quorlin::render
