#pragma once

#include <chrono>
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
  // Render requests served at once whose body was still to come, reading it or writing their
  // replies; and as many again that came whole with their head (ping, status, file, and a
  // submission posted in one go). Half the server's connections between them, so that pages
  // and peers without any credential can never hold the ones MCP clients need, and slow
  // bodies can never refuse a ping, a status poll or a download.
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::size_t kMaxWholeConnections = 16;
  // A submission's body is whole within this of its head, or given up. It is a shot's input JSON
  // that the page holds in memory and posts over loopback: even the largest the route takes
  // (kMaxBodyBytes) crosses it in milliseconds on a busy machine, and 10 s still leaves it at
  // 800 KiB/s. A peer that trickles one is cut off then, not after the two minutes the server's
  // least body rate would grant it.
  static constexpr std::chrono::milliseconds kBodyTimeout{10'000};
  // With every body connection taken, a body still arriving this long after its head may give way
  // to a new submission, the slowest first (net::bodyToGiveWay): ten times what a page needs to
  // start its body behind its head on a busy machine, and short beside the time a peer that
  // drops its body and connects again keeps each of its connections.
  static constexpr std::chrono::milliseconds kBodyTimeoutAtCap{200};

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
