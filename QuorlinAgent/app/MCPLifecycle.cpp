#include "QuorlinAgent/app/MCPLifecycle.h"

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/gravellion/GravellionAIListClient.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"

namespace quorlin::app {
namespace {

constexpr const char* kSocketFileName = "mcp.sock";
constexpr const char* kAdminAccessPath = "/api/ecosystem/admin-access/me";
constexpr const char* kAnonymous = "anonymous";

std::string describeCurrentException() { return platform::describe(std::current_exception()); }

}  // namespace

MCPLifecycle::Environment MCPLifecycle::productionEnvironment() {
  Environment environment;
  environment.accountGeneration = [] { return account::AuthAccountEpoch::shared().current(); };
  environment.bearer = [] { return account::AuthSession::shared().validAccessToken(); };
  environment.gravellionBase = platform::Config::gravellionBase();
  environment.httpPort = platform::Config::httpPort();
  environment.socketPath = []() -> std::optional<std::filesystem::path> {
    auto container = platform::Paths::appGroupContainer(platform::kAppGroupID);
    if (!container) return std::nullopt;
    return *container / kSocketFileName;
  };
  environment.adminAccessRunner = MCPRequestAuthorizer::defaultRunner();
  environment.send = gravellion::GravellionAttachmentClient::defaultSend();
  return environment;
}

MCPLifecycle& MCPLifecycle::shared() {
  // Lives for the whole process: nothing is taken down when the process ends.
  static MCPLifecycle* lifecycle = new MCPLifecycle(productionEnvironment());
  return *lifecycle;
}

MCPLifecycle::MCPLifecycle(Environment environment) : environment_(std::move(environment)) {}

void MCPLifecycle::startIfAllowed(const store::AgentStore& store, std::shared_ptr<account::AccessGate> gate,
                                  std::shared_ptr<AgentBearerStore> bearerStore,
                                  std::function<std::optional<std::string>()> currentUserID,
                                  platform::LogFunction log) {
  bool granted = false;
  try {
    granted = gate->isGranted(currentUserID());
  } catch (const std::exception&) {
    granted = false;
  }
  if (!granted) log("mcp: gate denied — rpc surface off, render service still up");

  std::shared_ptr<mcp::MCPServer> server;
  if (granted) {
    auto registry = std::make_shared<mcp::ToolRegistry>();
    registerToolModules(*registry, store);
    auto authorizer = std::make_shared<MCPRequestAuthorizer>(
        gate, currentUserID, environment_.accountGeneration, environment_.bearer, environment_.adminAccessRunner,
        environment_.now, environment_.gravellionBase + kAdminAccessPath);

    auto authorize = [authorizer](const std::optional<mcp::AdminAccessRequirement>& requirement, const mcp::Identity& caller) {
      return authorizer->authorize(requirement, caller.userID);
    };
    auto fence = [generation = environment_.accountGeneration, currentUserID, gate](const mcp::Identity& caller) {
      return accountFence(caller, generation, currentUserID, gate);
    };
    auto identity = [currentUserID](const mcp::JSONRPCRequest&) {
      std::optional<std::string> user;
      try {
        user = currentUserID();
      } catch (const std::exception&) {
      }
      return mcp::Identity{user.value_or(kAnonymous), std::nullopt};
    };
    server = std::make_shared<mcp::MCPServer>(registry, authorize, fence, identity, environment_.now);
  }
  server_ = server;

  if (server) startSocket(server, log);
  startHTTP(server, bearerStore, log);
}

void MCPLifecycle::registerToolModules(mcp::ToolRegistry& registry, const store::AgentStore& store) const {
  auto attachments = std::make_shared<gravellion::GravellionAttachmentClient>(environment_.gravellionBase,
                                                                              environment_.bearer, environment_.send);
  auto aiLists = std::make_shared<gravellion::GravellionAIListClient>(environment_.gravellionBase,
                                                                      environment_.bearer, environment_.send);
  registry.registerModule(std::make_shared<gravellion::GravellionToolModule>(store, attachments, aiLists));
}

void MCPLifecycle::startSocket(const std::shared_ptr<mcp::MCPServer>& server, const platform::LogFunction& log) {
  auto path = environment_.socketPath();
  if (!path) return;
  auto transport = std::make_shared<mcp::UnixSocketTransport>(server, path->string());
  try {
    transport->start();
  } catch (...) {
    log("mcp: UDS start failed: " + describeCurrentException());
    return;
  }
  uds_ = transport;
  log("mcp: UDS listening at " + path->string());
}

void MCPLifecycle::startHTTP(const std::shared_ptr<mcp::MCPServer>& server,
                             const std::shared_ptr<AgentBearerStore>& bearerStore, const platform::LogFunction& log) {
  // A secret that cannot be read counts as a wrong one.
  auto verify = [bearerStore](std::string_view presented) {
    try {
      return bearerStore->verify(presented);
    } catch (const std::exception&) {
      return false;
    }
  };
  auto transport = std::make_shared<mcp::HTTPTransport>(server, verify, environment_.httpPort);
  try {
    transport->start();
  } catch (...) {
    log("mcp: HTTP start failed: " + describeCurrentException());
    return;
  }
  http_ = transport;
  log("mcp: HTTP listening on 127.0.0.1:" + std::to_string(transport->localPort()));
}

void MCPLifecycle::stop() {
  if (uds_) {
    uds_->stop();
    uds_.reset();
  }
  if (http_) {
    http_->stop();
    http_.reset();
  }
  server_.reset();
}

std::shared_ptr<mcp::ToolRegistry> MCPLifecycle::registrySnapshot() const {
  if (!server_) return nullptr;
  return server_->registry();
}

mcp::MCPStatusSnapshot MCPLifecycle::statusSnapshot() const {
  if (!server_) return mcp::MCPStatusSnapshot::empty;
  long connections = (uds_ ? uds_->currentActiveConnections() : 0) + (http_ ? http_->currentActiveConnections() : 0);
  return server_->statusRecorder().snapshot(connections, environment_.now());
}

std::function<bool()> MCPLifecycle::accountFence(const mcp::Identity& identity,
                                                 const std::function<std::int64_t()>& accountGeneration,
                                                 const std::function<std::optional<std::string>()>& currentUserID,
                                                 const std::shared_ptr<account::AccessGate>& gate) {
  std::int64_t epoch = accountGeneration();
  return [epoch, user = identity.userID, accountGeneration, currentUserID, gate] {
    try {
      if (accountGeneration() != epoch) return false;
      auto current = currentUserID();
      if (!current || *current != user) return false;
      return gate->isGranted(user);
    } catch (const std::exception&) {
      return false;
    }
  };
}

}  // namespace quorlin::app
