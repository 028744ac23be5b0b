/*
 * Sets up the agent side of transport benchmarks: a scratch folder for each process, and the real
 * MCP server behind a Unix socket transport. The server's three hooks accept every request and
 * name one fixed user.
 */
#include "support/BenchServer.h"

#include <unistd.h>

#include <functional>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::bench {

std::filesystem::path benchFolder(const std::string& prefix) {
  // The pid keeps the name the same within one run, so repeated calls with one prefix share the
  // folder, while concurrent runs get separate folders.
  auto path = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(path);
  return path;
}

std::shared_ptr<mcp::UnixSocketTransport> startOpenSocketServer(const std::shared_ptr<mcp::ToolModule>& module,
                                                                const std::filesystem::path& socket) {
  auto registry = std::make_shared<mcp::ToolRegistry>();
  registry->registerModule(module);
  auto server = std::make_shared<mcp::MCPServer>(
      registry, [](const auto&, const auto&) { return true; },
      [](const mcp::Identity&) { return std::function<bool()>([] { return true; }); },
      [](const mcp::JSONRPCRequest&) {
        return mcp::Identity{"bench-user", std::nullopt};
      });
  // The agent's request pool, as its composition root makes it; kept for the benchmark's life.
  static auto* workers = new platform::TaskPool(net::StreamListener::kRequestWorkers);
  mcp::UnixSocketTransportLimits limits;
  limits.requests.workers = workers;
  auto transport = std::make_shared<mcp::UnixSocketTransport>(server, socket.string(), limits);
  transport->start();
  return transport;
}

}  // namespace quorlin::bench
