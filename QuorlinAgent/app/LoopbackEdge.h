#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/net/HTTPRoute.h"
#include "QuorlinAgent/net/HTTPServer.h"
#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/render/AgentRenderJobs.h"

namespace quorlin::app {

// The agent's loopback edge, one service of the composition root: the one request pool of every
// transport (StreamListener::kRequestWorkers workers, named "mcp.request") and the one HTTP server
// on 127.0.0.1, with the render routes under "/render" for the process's life and "/rpc" refusing
// until the MCP surface's bring-up gives it a server. The surface only ever swaps "/rpc"; this
// edge alone starts, retries and stops the server.
//
// A port that cannot be had at start() is told on standard error at once (a port taken by another
// program would collect the bearer secret of every client that trusts it), reported by problem()
// for the MCP status, and tried again after 5 s, then after pauses doubling up to 60 s, until the
// server listens or the edge stops.
//
// Threading: start() and stop() on the main thread, one after the other; the rest on any thread.
// The retry runs on the process's shared pool and is over once stop() returns.
//
// Usage (the composition root):
//   auto edge = std::make_shared<LoopbackEdge>(settings);
//   surface.startIfAllowed(...);  // "/rpc" has its server before the port opens
//   edge->start();
//   ...
//   surface.stop();  // its socket drains meanwhile
//   edge->stop();
//   surface.awaitDrains();
class LoopbackEdge {
 public:
  struct Settings {
    std::uint16_t port = 17800;
    // Checks the bearer of "/rpc" until the first bring-up.
    std::shared_ptr<AgentBearerStore> bearerStore;
    // The process's render job queue, served under "/render"; none serves no render routes.
    std::shared_ptr<render::AgentRenderJobs> renderJobs;
    // The agent's preferences (the standard defaults): the render routes' cache switch.
    std::shared_ptr<platform::Defaults> preferences;
    // How long a stop lets the requests already read run, on the HTTP server and on every
    // listener that takes requests() from this edge.
    std::chrono::milliseconds drainBound = net::StreamListener::kDrainBound;
    // The diagnostic log: the start's failure, the retry's success, requests cut at a stop.
    platform::LogFunction log;
    // One line for whoever runs the agent.
    platform::LogFunction standardError = platform::writeStandardError;
    // Waits out the pause before the next attempt at a taken port; false when `stop` ended the
    // wait early. Tests pass one that does not wait.
    std::function<bool(std::chrono::steady_clock::duration pause, std::stop_token stop)> waitBeforeRebind =
        platform::sleepFor;
    // Told once, when the server starts listening (at start() or by its retry), with its port,
    // before the log hears of it. Neither is told with a lock of the edge held: either may ask
    // problem(), which is already nothing.
    std::function<void(std::uint16_t port)> listening;
  };

  // The thread name of the request pool's workers.
  static constexpr const char* kRequestWorkerName = "mcp.request";

  // Builds the pool and the server with its two routes. Starts nothing.
  explicit LoopbackEdge(Settings settings);
  // Stops the edge.
  ~LoopbackEdge();
  LoopbackEdge(const LoopbackEdge&) = delete;
  LoopbackEdge& operator=(const LoopbackEdge&) = delete;

  // Listens, logging "mcp: HTTP listening on 127.0.0.1:<port>", or logs "mcp: HTTP start failed:
  // <error>" and tries again as the class says. Once: later calls, and calls after stop(), do
  // nothing. Never throws.
  void start();
  // Ends the retry (nothing starts the server after this returns), then stops the server: its
  // listener closes at once and every request already read is answered within the drain bound.
  // Idempotent.
  void stop();

  // The server, listening or not: the bring-up swaps "/rpc" on it.
  const std::shared_ptr<net::HTTPServer>& server() const { return http_; }
  // The server while it listens; nothing before, while its port is tried again, and after stop().
  std::shared_ptr<net::HTTPServer> http() const;
  // Why the server does not listen while its port is tried again; nothing otherwise.
  std::optional<std::string> problem() const;

  // The requests of a transport on this edge's pool and its one reply budget, within its drain
  // bound; requests cut at the end of a drain are told to `log` as cutLine(…, `where`).
  net::StreamListener::Requests requests(platform::LogFunction log, std::string where);
  // Waits, at most `within`, until no request of the transports on this edge runs, not even one
  // cut at a drain's bound, wherever it runs, and the pool has let go of them all. Whether none
  // does.
  bool requestsEnded(std::chrono::milliseconds within) const;

  // The "/rpc" route: the HTTP transport over `server` (none: every JSON-RPC request is refused
  // as served by no server) checking the bearer against `bearerStore`, where a secret that
  // cannot be read counts as a wrong one.
  static std::shared_ptr<net::HTTPRoute> rpcRoute(std::shared_ptr<mcp::MCPServer> server,
                                                  std::shared_ptr<AgentBearerStore> bearerStore);
  // "mcp: HTTP listening on 127.0.0.1:<port>".
  static std::string listeningLine(std::uint16_t port);
  // The log line of requests cut at the end of a drain, `where` "socket" or "HTTP".
  static std::string cutLine(std::size_t requests, std::chrono::milliseconds bound, const std::string& where);

 private:
  void rebindLater(const std::string& problem);

  struct Rebind;
  const Settings settings_;
  // Declared before the server, which dispatches to it, so that it is let go after the server
  // and waits for a request cut at the drain's bound to end.
  platform::TaskPool requestWorkers_;
  // The requests of both transports, counted together wherever they run.
  const std::shared_ptr<net::RunningRequests> running_ = std::make_shared<net::RunningRequests>();
  // The replies both transports hold for their clients, counted together (see net::ReplyBudget).
  const std::shared_ptr<net::ReplyBudget> replyBudget_ = std::make_shared<net::ReplyBudget>();
  const std::shared_ptr<net::HTTPServer> http_;
  bool started_ = false;
  bool stopped_ = false;
  // The retry of a taken port and why it runs; shared with the retry's task.
  const std::shared_ptr<Rebind> rebind_;
};

}  // namespace quorlin::app
