#include "QuorlinAgent/app/MCPLifecycle.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "QuorlinAgent/app/AgentRenderService.h"
#include "QuorlinAgent/app/LumtaraVisionAdapter.h"
#include "QuorlinAgent/app/MCPProfileProvider.h"
#include "QuorlinAgent/gravellion/GravellionAIListClient.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "QuorlinAgent/lumtara/LumtaraToolModule.h"
#include "QuorlinAgent/mcp/HTTPTransport.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/recents/QuorlinToolModule.h"

namespace quorlin::app {
namespace {

constexpr const char* kAdminAccessPath = "/api/ecosystem/admin-access/me";
constexpr const char* kAnonymous = "anonymous";

// A taken HTTP port is tried again after these pauses, each twice the one before.
constexpr std::chrono::seconds kFirstRebindPause{5};
constexpr std::chrono::seconds kLongestRebindPause{60};

std::string describeCurrentException() { return platform::describe(std::current_exception()); }

std::string httpListeningLine(std::uint16_t port) { return "mcp: HTTP listening on 127.0.0.1:" + std::to_string(port); }

// Why the transport could not listen, as the status and standard error tell it. Another user
// can bind the port first; clients that trust the port would then hand that user their secret.
std::string httpProblem(const std::exception_ptr& error, std::uint16_t port) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& failure) {
    if (failure.domain() == platform::kPosixErrorDomain && failure.code() == EADDRINUSE)
      return "HTTP port " + std::to_string(port) +
             " on 127.0.0.1 is taken by another program; MCP clients that connect to it would hand it their "
             "bearer secret";
  } catch (...) {
  }
  return "HTTP transport cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + platform::describe(error);
}

// A secret that cannot be read counts as a wrong one.
mcp::HTTPTransport::VerifyBearer bearerVerifier(std::shared_ptr<AgentBearerStore> bearerStore) {
  return [bearerStore = std::move(bearerStore)](std::string_view presented) {
    try {
      return bearerStore && bearerStore->verify(presented);
    } catch (const std::exception&) {
      return false;
    }
  };
}

std::string secondsText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(duration.count()) / 1000);
  return text;
}

// A transport's requests on the root's pool, those cut at the end of a drain told to `log`.
net::StreamListener::Requests requestsOn(platform::TaskPool* workers, std::chrono::milliseconds bound,
                                         platform::LogFunction log, const char* where) {
  return {workers, bound, [log = std::move(log), bound, where](std::size_t requests) {
            if (log) log(MCPLifecycle::cutLine(requests, bound, where));
          }};
}

}  // namespace

// The HTTP server's start failed: it is started again after growing pauses until it listens or
// the surface is taken down. Shared by the lifecycle and the retry task; fields under the mutex.
struct MCPLifecycle::HTTPRebind {
  std::mutex mutex;
  std::string problem;  // empty once listening
  bool cancelled = false;
  platform::Task task;

  // After this returns the retry starts nothing any more.
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    task.cancel();
  }
};

void MCPLifecycle::writeStandardError(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::shared_ptr<net::HTTPServer> MCPLifecycle::makeLoopbackServer(const LoopbackServer& loopback) {
  net::HTTPServerLimits limits;
  limits.requests = requestsOn(loopback.workers, loopback.drainBound, loopback.log, "HTTP");
  auto http = std::make_shared<net::HTTPServer>(loopback.port, limits);
  // The render routes answer whether or not the MCP server exists.
  if (loopback.renderJobs)
    http->mount({"/render", true, render::RenderHTTPRoutes::kMaxBodyBytes,
                 AgentRenderService::routes(loopback.renderJobs, loopback.preferences),
                 render::RenderHTTPRoutes::kMaxConnections, render::RenderHTTPRoutes::kMaxWholeConnections,
                 render::RenderHTTPRoutes::kBodyTimeout, render::RenderHTTPRoutes::kBodyTimeoutAtCap});
  http->mount({"/rpc", false, mcp::HTTPTransport::kMaxBodyBytes,
               std::make_shared<mcp::HTTPTransport>(nullptr, bearerVerifier(loopback.bearerStore))});
  return http;
}

std::string MCPLifecycle::cutLine(std::size_t requests, std::chrono::milliseconds bound, const std::string& where) {
  return "mcp: take-down cut " + std::to_string(requests) + (requests == 1 ? " request" : " requests") +
         " still running on the " + where + " after " + secondsText(bound) + " s";
}

MCPLifecycle::MCPLifecycle(Environment environment) : environment_(std::move(environment)) {}

void MCPLifecycle::startIfAllowed(const store::AgentStore& store, const std::shared_ptr<account::AccessGate>& gate,
                                  const std::shared_ptr<AgentBearerStore>& bearerStore,
                                  const std::function<std::optional<std::string>()>& currentUserID,
                                  const platform::LogFunction& log,
                                  const std::shared_ptr<localai::LocalAIProviders>& providers) {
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
    // First, before "gravellion": the previsualisation tools. Their capabilities tool reads this
    // registry back at call time, so it lists every module registered here.
    registry->registerModule(std::make_shared<lumtara::LumtaraToolModule>(
        lumtara::LumtaraQueries(store, platform::systemNow, environment_.notifyStore), registry,
        providers ? std::make_shared<LumtaraVisionAdapter>(providers) : nullptr));
    registerToolModules(*registry, store, gate);
    auto authorizer = std::make_shared<MCPRequestAuthorizer>(
        gate, currentUserID, environment_.accountGeneration, environment_.bearer, environment_.adminAccessRunner,
        environment_.now, environment_.gravellionBase + kAdminAccessPath);

    auto authorize = [authorizer](const std::optional<mcp::AdminAccessRequirement>& requirement,
                                  const mcp::Identity& caller) {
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
  observers_.changed(kSurface);
}

void MCPLifecycle::registerToolModules(mcp::ToolRegistry& registry, const store::AgentStore& store,
                                       const std::shared_ptr<account::AccessGate>& gate) const {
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
  if (!path) return;
  mcp::UnixSocketTransportLimits limits;
  limits.requests = requestsOn(environment_.requestWorkers, environment_.drainBound, log, "socket");
  auto transport = std::make_shared<mcp::UnixSocketTransport>(server, path->string(), limits);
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
  auto& http = *environment_.http;
  bearerStore_ = bearerStore;
  // From the next head on; a request whose head the previous route took is answered by it.
  http.replaceRoute("/rpc", std::make_shared<mcp::HTTPTransport>(server, bearerVerifier(bearerStore)));
  if (!http.listening()) {
    try {
      http.start();
    } catch (...) {
      log("mcp: HTTP start failed: " + describeCurrentException());
      rebindLater(httpProblem(std::current_exception(), http.localPort()), log);
      return;
    }
    if (environment_.httpListening) environment_.httpListening(http.localPort());
  }
  log(httpListeningLine(http.localPort()));
}

void MCPLifecycle::rebindLater(const std::string& problem, const platform::LogFunction& log) {
  // The log alone goes unseen: whoever started the agent hears of it at once.
  environment_.standardError("QuorlinAgent: " + problem + "; trying again in " +
                             std::to_string(kFirstRebindPause.count()) + " s, then at most every " +
                             std::to_string(kLongestRebindPause.count()) + " s");
  auto rebind = std::make_shared<HTTPRebind>();
  rebind->problem = problem;
  auto listening = environment_.httpListening;
  std::lock_guard lock(rebind->mutex);
  rebind->task = platform::TaskPool::shared().spawnDetached(
      [rebind, http = environment_.http, wait = environment_.waitBeforeRebind, listening, log](std::stop_token stop) {
        std::chrono::seconds pause = kFirstRebindPause;
        while (wait(pause, stop)) {
          std::lock_guard lock(rebind->mutex);
          if (rebind->cancelled) return;
          try {
            http->start();
          } catch (...) {
            pause = std::min(pause * 2, kLongestRebindPause);
            continue;
          }
          rebind->problem.clear();
          if (listening) listening(http->localPort());
          log(httpListeningLine(http->localPort()));
          return;
        }
      });
  httpRebind_ = std::move(rebind);
}

std::shared_ptr<net::HTTPServer> MCPLifecycle::http() const {
  return environment_.http && environment_.http->listening() ? environment_.http : nullptr;
}

void MCPLifecycle::stop() {
  if (uds_) {
    uds_->stopAccepting();
    // The drain runs on, answering what its connections sent; the transport goes with it.
    drains_.push_back(
        platform::TaskPool::shared().spawnDetached([uds = std::move(uds_)](std::stop_token) { uds->stop(); }));
  }
  if (server_ && environment_.http)
    environment_.http->replaceRoute("/rpc",
                                    std::make_shared<mcp::HTTPTransport>(nullptr, bearerVerifier(bearerStore_)));
  if (httpRebind_) {
    httpRebind_->cancel();
    // The retry's wait ends at the cancel; it lets go of the log and the rest it holds before
    // the surface is gone, so nothing it calls can outlive the root that gave it.
    httpRebind_->task.wait();
    httpRebind_.reset();
  }
  server_.reset();
  std::erase_if(drains_, [](const platform::Task& drain) { return drain.waitFor(std::chrono::milliseconds(0)); });
  observers_.changed(kSurface);
}

void MCPLifecycle::awaitDrains() {
  for (auto& drain : drains_) drain.wait();
  drains_.clear();
}

std::shared_ptr<mcp::ToolRegistry> MCPLifecycle::registrySnapshot() const {
  if (!server_) return nullptr;
  return server_->registry();
}

mcp::MCPStatusSnapshot MCPLifecycle::statusSnapshot() const {
  auto snapshot = mcp::MCPStatusSnapshot::empty;
  auto http = this->http();
  if (server_) {
    long connections = (uds_ ? uds_->currentActiveConnections() : 0) + (http ? http->currentActiveConnections() : 0);
    snapshot = server_->statusRecorder().snapshot(connections, environment_.now());
  }
  if (httpRebind_) {
    std::lock_guard lock(httpRebind_->mutex);
    if (!httpRebind_->problem.empty()) snapshot.httpProblem = httpRebind_->problem;
  }
  return snapshot;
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
