/*
 * Brings the MCP surface up and takes it down around the loopback edge that root owns.
 * startIfAllowed asks the access gate, and only when it grants builds one MCPServer with a fresh
 * tool registry, authorizer, account fence and identity, opens the Unix socket on it and points
 * the edge's "/rpc" route at it; a denial still swaps "/rpc", to a route without a server. stop
 * undoes this without blocking: the socket stops accepting and drains on a task kept in drains_,
 * and "/rpc" loses its server. awaitDrains waits for those tasks, and observers hear of every
 * bring-up and take-down.
 */
#include "QuorlinAgent/app/MCPLifecycle.h"

#include "QuorlinAgent/app/LumtaraVisionAdapter.h"
#include "QuorlinAgent/app/MCPProfileProvider.h"
#include "QuorlinAgent/gravellion/GravellionAIListClient.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "QuorlinAgent/lumtara/LumtaraToolModule.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/recents/QuorlinToolModule.h"

namespace quorlin::app {
namespace {

// Appended to gravellionBase to give the authorizer its admin-access endpoint.
constexpr const char* kAdminAccessPath = "/api/ecosystem/admin-access/me";
// The user ID a request gets when nobody is signed in or currentUserID throws.
constexpr const char* kAnonymous = "anonymous";

std::string describeCurrentException() { return platform::describe(std::current_exception()); }

}  // namespace

MCPLifecycle::MCPLifecycle(Environment environment) : environment_(std::move(environment)) {}

void MCPLifecycle::startIfAllowed(const store::AgentStore& store, const std::shared_ptr<account::AccessGate>& gate,
                                  const std::shared_ptr<AgentBearerStore>& bearerStore,
                                  const std::function<std::optional<std::string>()>& currentUserID,
                                  const platform::LogFunction& log,
                                  const std::shared_ptr<localai::LocalAIProviders>& providers) {
  bool granted = false;
  // A gate or user lookup that throws counts as a denial, so the bring-up cannot throw here.
  try {
    granted = gate->isGranted(currentUserID());
  } catch (const std::exception&) {
    granted = false;
  }
  if (!granted) log("mcp: gate denied — rpc surface off, render service still up");

  // Stays null on a denial: no socket is opened, and swapRPC installs the refusing route.
  std::shared_ptr<mcp::MCPServer> server;
  if (granted) {
    auto registry = std::make_shared<mcp::ToolRegistry>();
    // First, before "gravellion": the previsualisation tools. Their capabilities tool reads this
    // registry back at call time, so it lists every module registered here.
    registry->registerModule(std::make_shared<lumtara::LumtaraToolModule>(
        lumtara::LumtaraQueries(store, platform::systemNow, environment_.notifyStore), registry,
        providers ? std::make_shared<LumtaraVisionAdapter>(providers) : nullptr));
    registerToolModules(*registry, store, gate);
    // One authorizer per bring-up, shared by the authorize closure of every request.
    auto authorizer = std::make_shared<MCPRequestAuthorizer>(
        gate, currentUserID, environment_.accountGeneration, environment_.bearer, environment_.adminAccessRunner,
        environment_.now, environment_.gravellionBase + kAdminAccessPath);

    auto authorize = [authorizer](const std::optional<mcp::AdminAccessRequirement>& requirement,
                                  const mcp::Identity& caller) {
      return authorizer->authorize(requirement, caller.userID);
    };
    // Captures the generation function, not its value: accountFence reads the epoch when each
    // request's fence is made.
    auto fence = [generation = environment_.accountGeneration, currentUserID, gate](const mcp::Identity& caller) {
      return accountFence(caller, generation, currentUserID, gate);
    };
    auto identity = [currentUserID](const mcp::JSONRPCRequest&) {
      std::optional<std::string> user;
      try {
        user = currentUserID();
      } catch (const std::exception&) {
      }
      // An empty or failing lookup falls back to "anonymous"; the second field is always empty
      // here.
      return mcp::Identity{user.value_or(kAnonymous), std::nullopt};
    };
    server = std::make_shared<mcp::MCPServer>(registry, authorize, fence, identity, environment_.now);
  }
  server_ = server;

  if (server) startSocket(server, log);
  swapRPC(server, bearerStore, log);
  // Told after "/rpc" is swapped, so a page that reads registrySnapshot sees the new server.
  observers_.changed(kSurface);
}

void MCPLifecycle::registerToolModules(mcp::ToolRegistry& registry, const store::AgentStore& store,
                                       const std::shared_ptr<account::AccessGate>& gate) const {
  // Both web clients share the same base, bearer and send function, and are built anew at each
  // bring-up.
  auto attachments = std::make_shared<gravellion::GravellionAttachmentClient>(environment_.gravellionBase,
                                                                              environment_.bearer, environment_.send);
  auto aiLists = std::make_shared<gravellion::GravellionAIListClient>(environment_.gravellionBase, environment_.bearer,
                                                                      environment_.send);
  registry.registerModule(std::make_shared<gravellion::GravellionToolModule>(
      gravellion::GravellionQueries(store, platform::systemNow, environment_.notifyStore), attachments, aiLists));
  // Third, after the products: the account's own tools, with the profile of whoever is signed in.
  auto profile = makeMCPProfileProvider(environment_.signedInClaims, gate);
  registry.registerModule(std::make_shared<recents::QuorlinToolModule>(store, profile));
}

void MCPLifecycle::startSocket(const std::shared_ptr<mcp::MCPServer>& server, const platform::LogFunction& log) {
  auto path = environment_.socketPath();
  // No container means no socket: the surface then serves over HTTP alone.
  if (!path) return;
  mcp::UnixSocketTransportLimits limits;
  // The socket's requests share the edge's pool, reply budget and running count with HTTP, so the
  // edge's requestsEnded covers both transports.
  limits.requests = environment_.edge->requests(log, "socket");
  auto transport = std::make_shared<mcp::UnixSocketTransport>(server, path->string(), limits);
  try {
    transport->start();
  } catch (...) {
    log("mcp: UDS start failed: " + describeCurrentException());
    // uds_ stays empty, so a take-down has nothing to drain and statusSnapshot counts no socket
    // connections.
    return;
  }
  uds_ = transport;
  log("mcp: UDS listening at " + path->string());
}

void MCPLifecycle::swapRPC(const std::shared_ptr<mcp::MCPServer>& server,
                           const std::shared_ptr<AgentBearerStore>& bearerStore, const platform::LogFunction& log) {
  // Kept so that stop can leave a serverless route that still checks the same bearer.
  bearerStore_ = bearerStore;
  // From the next head on; a request whose head the previous route took is answered by it.
  environment_.edge->server()->replaceRoute("/rpc", LoopbackEdge::rpcRoute(server, bearerStore));
  // Before the edge first listens, the edge says so itself once it does.
  if (auto http = this->http()) log(LoopbackEdge::listeningLine(http->localPort()));
}

std::shared_ptr<net::HTTPServer> MCPLifecycle::http() const { return environment_.edge->http(); }

void MCPLifecycle::stop() {
  if (uds_) {
    uds_->stopAccepting();
    // The drain runs on, answering what its connections sent; the transport goes with it.
    drains_.push_back(
        platform::TaskPool::shared().spawnDetached([uds = std::move(uds_)](std::stop_token) { uds->stop(); }));
  }
  // Only a held server needs replacing; after a denied bring-up "/rpc" already has no server.
  if (server_) environment_.edge->server()->replaceRoute("/rpc", LoopbackEdge::rpcRoute(nullptr, bearerStore_));
  server_.reset();
  // Drops drains already finished (a zero wait that succeeds), so drains_ does not grow over many
  // take-downs; the rest wait for awaitDrains.
  std::erase_if(drains_, [](const platform::Task& drain) { return drain.waitFor(std::chrono::milliseconds(0)); });
  observers_.changed(kSurface);
}

void MCPLifecycle::awaitDrains() {
  // Blocks on each task in turn with no timeout of its own; how long each takes rests on the
  // transport's stop.
  for (auto& drain : drains_) drain.wait();
  drains_.clear();
}

std::shared_ptr<mcp::ToolRegistry> MCPLifecycle::registrySnapshot() const {
  if (!server_) return nullptr;
  return server_->registry();
}

mcp::MCPStatusSnapshot MCPLifecycle::statusSnapshot() const {
  if (!server_) return mcp::MCPStatusSnapshot::empty;
  auto http = this->http();
  // Open connections of both transports, a missing one adding zero.
  long connections = (uds_ ? uds_->currentActiveConnections() : 0) + (http ? http->currentActiveConnections() : 0);
  return server_->statusRecorder().snapshot(connections, environment_.now());
}

std::function<bool()> MCPLifecycle::accountFence(const mcp::Identity& identity,
                                                 const std::function<std::int64_t()>& accountGeneration,
                                                 const std::function<std::optional<std::string>()>& currentUserID,
                                                 const std::shared_ptr<account::AccessGate>& gate) {
  // Read once, when the request gets its fence: with epoch 7 here, a later account change that
  // moves the generation to 8 makes every check of this fence false.
  std::int64_t epoch = accountGeneration();
  return [epoch, user = identity.userID, accountGeneration, currentUserID, gate] {
    try {
      if (accountGeneration() != epoch) return false;
      auto current = currentUserID();
      // A signed-out account or a different one fails the fence.
      if (!current || *current != user) return false;
      return gate->isGranted(user);
    } catch (const std::exception&) {
      return false;
    }
  };
}

}  // namespace quorlin::app
