#include "QuorlinAgent/app/LoopbackEdge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "QuorlinAgent/app/AgentRenderService.h"
#include "QuorlinAgent/mcp/HTTPTransport.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/render/RenderHTTPRoutes.h"

namespace quorlin::app {
namespace {

// A taken HTTP port is tried again after these pauses, each twice the one before.
constexpr std::chrono::seconds kFirstRebindPause{5};
constexpr std::chrono::seconds kLongestRebindPause{60};

// Why the server could not listen, as the status and standard error tell it. Another user can
// bind the port first; clients that trust the port would then hand that user their secret.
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

std::string secondsText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(duration.count()) / 1000);
  return text;
}

}  // namespace

// The retry of a port taken at the start. Shared by the edge and the retry's task; fields under
// the mutex.
struct LoopbackEdge::Rebind {
  std::mutex mutex;
  std::string problem;  // empty while nothing is tried again
  bool cancelled = false;
  platform::Task task;
};

LoopbackEdge::LoopbackEdge(Settings settings)
    : settings_(std::move(settings)),
      requestWorkers_(net::StreamListener::kRequestWorkers, kRequestWorkerName),
      http_([this] {
        net::HTTPServerLimits limits;
        limits.requests = requests(settings_.log, "HTTP");
        return std::make_shared<net::HTTPServer>(settings_.port, limits);
      }()),
      rebind_(std::make_shared<Rebind>()) {
  // The render routes answer whether or not the MCP server exists.
  if (settings_.renderJobs)
    http_->mount({"/render", true, render::RenderHTTPRoutes::kMaxBodyBytes,
                  AgentRenderService::routes(settings_.renderJobs, settings_.preferences),
                  render::RenderHTTPRoutes::kMaxConnections, render::RenderHTTPRoutes::kMaxWholeConnections,
                  render::RenderHTTPRoutes::kBodyTimeout, render::RenderHTTPRoutes::kBodyTimeoutAtCap});
  http_->mount({"/rpc", false, mcp::HTTPTransport::kMaxBodyBytes, rpcRoute(nullptr, settings_.bearerStore)});
}

LoopbackEdge::~LoopbackEdge() { stop(); }

void LoopbackEdge::start() {
  if (started_ || stopped_) return;
  started_ = true;
  try {
    http_->start();
  } catch (...) {
    if (settings_.log) settings_.log("mcp: HTTP start failed: " + platform::describe(std::current_exception()));
    rebindLater(httpProblem(std::current_exception(), http_->localPort()));
    return;
  }
  if (settings_.listening) settings_.listening(http_->localPort());
  if (settings_.log) settings_.log(listeningLine(http_->localPort()));
}

void LoopbackEdge::rebindLater(const std::string& problem) {
  // The log alone goes unseen: whoever started the agent hears of it at once.
  if (settings_.standardError)
    settings_.standardError("QuorlinAgent: " + problem + "; trying again in " +
                            std::to_string(kFirstRebindPause.count()) + " s, then at most every " +
                            std::to_string(kLongestRebindPause.count()) + " s");
  std::lock_guard lock(rebind_->mutex);
  rebind_->problem = problem;
  rebind_->task = platform::TaskPool::shared().spawnDetached(
      [rebind = rebind_, http = http_, wait = settings_.waitBeforeRebind, listening = settings_.listening,
       log = settings_.log](std::stop_token stop) {
        std::chrono::seconds pause = kFirstRebindPause;
        while (wait(pause, stop)) {
          std::uint16_t port = 0;
          {
            std::lock_guard lock(rebind->mutex);
            if (rebind->cancelled) return;
            try {
              http->start();
            } catch (...) {
              pause = std::min(pause * 2, kLongestRebindPause);
              continue;
            }
            rebind->problem.clear();
            port = http->localPort();
          }
          // Told with the lock let go: whoever hears of it may ask problem() at once.
          if (listening) listening(port);
          if (log) log(listeningLine(port));
          return;
        }
      });
}

void LoopbackEdge::stop() {
  platform::Task retry;
  {
    std::lock_guard lock(rebind_->mutex);
    rebind_->cancelled = true;
    rebind_->problem.clear();
    retry = std::exchange(rebind_->task, {});
  }
  // The retry's wait ends at the cancel; it lets go of the log and the rest it holds before the
  // edge is gone, so nothing it calls can outlive the root that gave it.
  retry.cancel();
  retry.wait();
  if (stopped_) return;
  stopped_ = true;
  http_->stop();
}

std::shared_ptr<net::HTTPServer> LoopbackEdge::http() const { return http_->listening() ? http_ : nullptr; }

std::optional<std::string> LoopbackEdge::problem() const {
  std::lock_guard lock(rebind_->mutex);
  if (rebind_->problem.empty()) return std::nullopt;
  return rebind_->problem;
}

net::StreamListener::Requests LoopbackEdge::requests(platform::LogFunction log, std::string where) {
  net::StreamListener::Requests requests{
      &requestWorkers_, settings_.drainBound,
      [log = std::move(log), bound = settings_.drainBound, where = std::move(where)](std::size_t requests) {
        if (log) log(cutLine(requests, bound, where));
      },
      replyBudget_};
  requests.running = running_;
  return requests;
}

bool LoopbackEdge::requestsEnded(std::chrono::milliseconds within) const {
  auto deadline = std::chrono::steady_clock::now() + within;
  if (!running_->waitUntilNone(within)) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return requestWorkers_.waitUntilIdle(std::max(left, std::chrono::milliseconds{0}));
}

std::shared_ptr<net::HTTPRoute> LoopbackEdge::rpcRoute(std::shared_ptr<mcp::MCPServer> server,
                                                       std::shared_ptr<AgentBearerStore> bearerStore) {
  // A secret that cannot be read counts as a wrong one.
  auto verify = [bearerStore = std::move(bearerStore)](std::string_view presented) {
    try {
      return bearerStore && bearerStore->verify(presented);
    } catch (const std::exception&) {
      return false;
    }
  };
  return std::make_shared<mcp::HTTPTransport>(std::move(server), std::move(verify));
}

std::string LoopbackEdge::listeningLine(std::uint16_t port) {
  return "mcp: HTTP listening on 127.0.0.1:" + std::to_string(port);
}

std::string LoopbackEdge::cutLine(std::size_t requests, std::chrono::milliseconds bound, const std::string& where) {
  return "mcp: take-down cut " + std::to_string(requests) + (requests == 1 ? " request" : " requests") +
         " still running on the " + where + " after " + secondsText(bound) + " s";
}

}  // namespace quorlin::app
