#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/app/LoopbackEdge.h"
#include "QuorlinAgent/app/MCPRequestAuthorizer.h"
#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/MCPStatusRecorder.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "QuorlinAgent/net/HTTPServer.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/PropertyObservers.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace quorlin::app {

// The agent's MCP surface: the server with its registry and tool modules, the socket transport,
// and the "/rpc" route of the root's loopback edge (LoopbackEdge), whose HTTP server the edge
// alone starts, retries and stops. The MCP server and the socket exist only while the access gate
// grants the signed-in account. A bring-up gives "/rpc" a route over the new server; a take-down
// swaps it for one without a server and lets the socket's connections drain: no request already
// read loses its reply, and "/render" is never touched. Bring-up, take-down and the two snapshots
// run on the main thread only, one after another, so the fields need no lock.
class MCPLifecycle {
 public:
  // What the surface takes from the rest of the process: the composition root wires the
  // process's own, tests give their own.
  struct Environment {
    // The account epoch, read under its lock.
    std::function<std::int64_t()> accountGeneration;
    // A valid access token of the signed-in account, or nothing. Blocking.
    platform::BearerFunction bearer;
    // The claims of the signed-in account's identity token, for the account tool module's profile.
    std::function<std::optional<platform::Json>()> signedInClaims = [] { return std::optional<platform::Json>(); };
    // The checklist web-site base: the web clients of the tool modules and the admin endpoint.
    std::string gravellionBase;
    // The root's loopback edge: the bring-up swaps "/rpc" on its server, and the socket's
    // requests run on its pool, within its drain bound.
    std::shared_ptr<LoopbackEdge> edge;
    // "mcp.sock" in the application group's container; nothing when there is no container.
    std::function<std::optional<std::filesystem::path>()> socketPath;
    MCPRequestAuthorizer::Runner adminAccessRunner;
    // The send function of the tool modules' web clients.
    platform::SendFunction send;
    // Posts the store change notification of each write of the tools (the root gives
    // StoreNotifications::post over the process's cross-process centre); empty posts nothing.
    std::function<void(const store::StoreScope&)> notifyStore;
    platform::Now now = platform::systemNow;
  };

  explicit MCPLifecycle(Environment environment);
  MCPLifecycle(const MCPLifecycle&) = delete;
  MCPLifecycle& operator=(const MCPLifecycle&) = delete;

  // The bring-up. Expects nothing held (the start-up calls it once, every later call follows
  // stop()). Never throws: failures are logged and leave the field concerned empty.
  // `providers`: the local AI registry for the tool modules that run AI requests; none when the
  // local AI layer was not started. Gives "/rpc" its route over the new server (or none) from
  // the next request head on, and logs the HTTP line when the edge listens; it never starts the
  // edge's server.
  void startIfAllowed(const store::AgentStore& store, const std::shared_ptr<account::AccessGate>& gate,
                      const std::shared_ptr<AgentBearerStore>& bearerStore,
                      const std::function<std::optional<std::string>()>& currentUserID,
                      const platform::LogFunction& log,
                      const std::shared_ptr<localai::LocalAIProviders>& providers = nullptr);

  // The take-down: closes the socket's listener (removing its file) at once and lets its
  // connections drain in the background, each closing once the requests it sent are answered
  // (their result, or the account-changed failure when the account moved); gives "/rpc" a route
  // without a server, so requests whose head the old route took are answered by it; drops the
  // server. The edge's server listens on, and its retry of a taken port runs on.
  void stop();
  // Waits for the drains of every take-down so far, each within the drain bound: the agent's
  // stop answers what is running before it exits.
  void awaitDrains();

  // The edge's HTTP server while it listens; nothing before the edge started it, while its port
  // is taken, and after the edge stopped.
  std::shared_ptr<net::HTTPServer> http() const;

  // The running server's registry; nothing when no server is held.
  std::shared_ptr<mcp::ToolRegistry> registrySnapshot() const;
  // The live status with the open connections of both transports; empty without a server.
  mcp::MCPStatusSnapshot statusSnapshot() const;

  const std::shared_ptr<mcp::MCPServer>& server() const { return server_; }
  const std::shared_ptr<mcp::UnixSocketTransport>& uds() const { return uds_; }

  // Runs after each bring-up and each take-down, on the main thread: the settings pages that
  // show the registry or the access read them again.
  [[nodiscard]] platform::Subscription observeSurface(std::function<void()> handler) {
    return observers_.observe(kSurface, std::move(handler));
  }

  // The account fence of one request, bound to the epoch read now and to the caller: the epoch
  // has not moved, the caller is still the signed-in account and the gate still grants it.
  static std::function<bool()> accountFence(const mcp::Identity& identity,
                                            const std::function<std::int64_t()>& accountGeneration,
                                            const std::function<std::optional<std::string>()>& currentUserID,
                                            const std::shared_ptr<account::AccessGate>& gate);

 private:
  void registerToolModules(mcp::ToolRegistry& registry, const store::AgentStore& store,
                           const std::shared_ptr<account::AccessGate>& gate) const;
  void startSocket(const std::shared_ptr<mcp::MCPServer>& server, const platform::LogFunction& log);
  void swapRPC(const std::shared_ptr<mcp::MCPServer>& server, const std::shared_ptr<AgentBearerStore>& bearerStore,
               const platform::LogFunction& log);

  static constexpr const char* kSurface = "surface";
  const Environment environment_;
  std::shared_ptr<mcp::MCPServer> server_;
  std::shared_ptr<mcp::UnixSocketTransport> uds_;
  // The bearer check of the last bring-up, for the route a take-down leaves at "/rpc".
  std::shared_ptr<AgentBearerStore> bearerStore_;
  // The socket transports taken down, each draining on a task of its own.
  std::vector<platform::Task> drains_;
  platform::PropertyObservers observers_;
};

}  // namespace quorlin::app
