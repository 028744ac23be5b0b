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
// it; so do the server's refusals of a Host that is not the listener (a rebound DNS name).
// Submissions from a page of another origin are refused. Keeps no state of its own; several
// requests may be handled at once, and none waits for a render.
class RenderHTTPRoutes : public net::HTTPRoute {
 public:
  // The largest body a render request may carry.
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

  // `cacheEnabled` is asked at every ping.
  RenderHTTPRoutes(std::shared_ptr<AgentRenderJobs> jobs, std::function<bool()> cacheEnabled);

  std::optional<net::HTTPResponse> refusalOfHead(const net::HTTPRequest& head) const override;
  // Never throws: a failure is a 500 with its description.
  net::HTTPResponse answer(const net::HTTPRequest& request) override;
  net::HTTPResponse refusal(net::HTTPRefusal reason, const net::HTTPRequest& head) const override;

 private:
  net::HTTPResponse route(const net::HTTPRequest& request);
  net::HTTPResponse submit(const net::HTTPRequest& request);
  net::HTTPResponse file(const std::string& jobId);

  const std::shared_ptr<AgentRenderJobs> jobs_;
  const std::function<bool()> cacheEnabled_;
};

}  // namespace quorlin::render
