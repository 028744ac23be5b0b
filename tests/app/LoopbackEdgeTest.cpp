#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "QuorlinAgent/app/LoopbackEdge.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "app/FixedBearerSecret.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/SocketClient.h"

using namespace quorlin::app;
using quorlin::testing::eventually;
using quorlin::testing::PortHolder;

namespace {

constexpr const char* kSecret = quorlin::testing::kFixedBearerSecret;
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

using FixedSecret = quorlin::testing::FixedBearerSecret;

// The edge alone, as the composition root builds it, with the waits of its retry in the test's
// hands: every pause waits until the test allows that many.
struct LoopbackEdgeTest : ::testing::Test {
  quorlin::testing::LogCapture logLines;
  quorlin::testing::LogCapture standardError;
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::chrono::seconds> rebindPauses;
  std::size_t rebindsAllowed = 0;
  bool rebindStopped = false;
  std::function<void()> beforeRebind = [] {};
  // Called on the edge's thread with what it tells: "listening" and each log line.
  std::function<void(const std::string&)> whenTold = [](const std::string&) {};
  std::vector<std::uint16_t> listeningPorts;
  std::unique_ptr<LoopbackEdge> edge;

  void TearDown() override {
    if (edge) edge->stop();
  }

  LoopbackEdge& make(std::uint16_t port) {
    LoopbackEdge::Settings settings;
    settings.port = port;
    settings.bearerStore = std::make_shared<AgentBearerStore>(std::make_shared<FixedSecret>());
    settings.log = [this, capture = logLines.function()](const std::string& line) {
      capture(line);
      whenTold(line);
    };
    settings.standardError = standardError.function();
    settings.listening = [this](std::uint16_t listening) {
      {
        std::lock_guard lock(mutex);
        listeningPorts.push_back(listening);
      }
      whenTold("listening");
    };
    settings.waitBeforeRebind = [this](std::chrono::steady_clock::duration pause, std::stop_token stop) {
      std::unique_lock lock(mutex);
      rebindPauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause));
      changed.notify_all();
      changed.wait(lock, stop, [&] { return rebindPauses.size() <= rebindsAllowed; });
      if (stop.stop_requested()) {
        rebindStopped = true;
        return false;
      }
      beforeRebind();
      return true;
    };
    edge = std::make_unique<LoopbackEdge>(std::move(settings));
    return *edge;
  }

  void allowRebinds(std::size_t count) {
    std::lock_guard lock(mutex);
    rebindsAllowed = count;
    changed.notify_all();
  }

  std::vector<std::uint16_t> toldListening() {
    std::lock_guard lock(mutex);
    return listeningPorts;
  }

  static int postRPC(std::uint16_t port, const std::string& authorization) {
    quorlin::platform::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/rpc";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization}};
    request.body = kToolsList;
    request.timeout = quorlin::testing::kPatience;
    return quorlin::platform::makeCurlSend()(request).status;
  }
};

// Until a bring-up gives "/rpc" a server, the port answers as served by none, still checking the
// bearer; the start is told once, however often it is asked for, and the stop lets the port go.
TEST_F(LoopbackEdgeTest, StartServesRPCWithoutAServerUntilTheStopLetsThePortGo) {
  auto port = quorlin::testing::freePort();
  auto& edge = make(port);
  EXPECT_EQ(edge.http(), nullptr) << "built, not started";
  edge.start();
  edge.start();
  ASSERT_NE(edge.http(), nullptr);
  EXPECT_EQ(toldListening(), std::vector<std::uint16_t>{port});
  EXPECT_EQ(logLines.take(), std::vector<std::string>{"mcp: HTTP listening on 127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(edge.problem(), std::nullopt);
  EXPECT_EQ(postRPC(port, std::string("Bearer ") + kSecret), 503);
  EXPECT_EQ(postRPC(port, "Bearer wrong"), 401);

  edge.stop();
  EXPECT_EQ(edge.http(), nullptr);
  EXPECT_FALSE(quorlin::testing::SocketClient::tcp(port).connected());
  edge.start();
  EXPECT_EQ(edge.http(), nullptr) << "nothing starts after the stop";
}

// A thread list tells the request workers from the listener threads ("mcp.http", "mcp.uds").
TEST_F(LoopbackEdgeTest, TheRequestPoolsWorkersAreNamed) {
  auto& edge = make(0);
  std::string name;
  auto task = edge.requests({}, "HTTP").workers->spawnDetached([&](std::stop_token) {
    char text[16] = {};
    ::pthread_getname_np(::pthread_self(), text, sizeof text);
    name = text;
  });
  ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  EXPECT_EQ(name, "mcp.request");
}

// One budget for every connection of both transports: 64 socket clients and 64 HTTP ones cannot
// each hold their own.
TEST_F(LoopbackEdgeTest, BothTransportsShareOneReplyBudget) {
  auto& edge = make(0);
  auto socket = edge.requests({}, "socket");
  auto http = edge.requests({}, "HTTP");
  ASSERT_NE(socket.budget, nullptr);
  EXPECT_EQ(socket.budget, http.budget);
  EXPECT_EQ(socket.workers, http.workers);
}

// Another local user may listen on the port first and collect the bearer of every client: the
// user hears of it at once, and the agent takes the port as soon as it is free.
TEST_F(LoopbackEdgeTest, TakenPortIsToldAndTriedAgainUntilItIsFree) {
  PortHolder other;
  const std::string problem = "HTTP port " + std::to_string(other.port()) +
                              " on 127.0.0.1 is taken by another program; MCP clients that connect to it would "
                              "hand it their bearer secret";
  // The sixth attempt finds the port free.
  beforeRebind = [&] {
    if (rebindPauses.size() == 6) other.release();
  };

  auto& edge = make(other.port());
  edge.start();
  EXPECT_EQ(edge.http(), nullptr);
  EXPECT_EQ(edge.problem(), problem);
  EXPECT_EQ(standardError.lines(),
            std::vector<std::string>{"QuorlinAgent: " + problem + "; trying again in 5 s, then at most every 60 s"});
  auto log = logLines.take();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("mcp: HTTP start failed: ", 0), 0u) << log[0];
  EXPECT_TRUE(toldListening().empty()) << "nothing is served yet";

  allowRebinds(6);
  // The retry tells who listens and logs only after it has the port: its log line is its end.
  ASSERT_TRUE(eventually([&] { return !logLines.lines().empty(); }));
  ASSERT_NE(edge.http(), nullptr);
  EXPECT_EQ(edge.http()->localPort(), other.port());
  EXPECT_EQ(edge.problem(), std::nullopt);
  EXPECT_EQ(postRPC(other.port(), std::string("Bearer ") + kSecret), 503);
  {
    std::lock_guard lock(mutex);
    using std::chrono::seconds;
    EXPECT_EQ(rebindPauses,
              (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(40), seconds(60), seconds(60)}));
  }
  EXPECT_EQ(toldListening(), std::vector<std::uint16_t>{other.port()});
  EXPECT_EQ(logLines.take(),
            std::vector<std::string>{"mcp: HTTP listening on 127.0.0.1:" + std::to_string(other.port())});
  EXPECT_EQ(standardError.lines().size(), 1u) << "a line per attempt";
}

// Whoever hears that the retry took the port may ask the edge about it at once (a status page
// redrawn from another thread): the retry holds nothing of the edge while it tells, and the
// problem is gone by then.
TEST_F(LoopbackEdgeTest, TheRetryTellsWithNothingOfTheEdgeHeld) {
  PortHolder other;
  beforeRebind = [&] { other.release(); };
  auto& edge = make(other.port());
  edge.start();
  EXPECT_NE(edge.problem(), std::nullopt);

  std::vector<std::string> answers;
  // Kept past each call: a future of std::async waits for its thread when it is let go.
  std::vector<std::future<std::optional<std::string>>> asked;
  whenTold = [&](const std::string& told) {
    asked.push_back(std::async(std::launch::async, [&edge] { return edge.problem(); }));
    if (asked.back().wait_for(quorlin::testing::kPatience) != std::future_status::ready)
      answers.push_back(told + ": no answer while it is told");
    else answers.push_back(told + ": " + asked.back().get().value_or("no problem"));
  };

  allowRebinds(1);
  EXPECT_TRUE(eventually([&] { return logLines.lines().size() == 2; }));
  edge.stop();  // the retry has ended: `answers` is the test's own again
  EXPECT_EQ(answers, (std::vector<std::string>{"listening: no problem",
                                               LoopbackEdge::listeningLine(other.port()) + ": no problem"}));
}

TEST_F(LoopbackEdgeTest, StopEndsTheRetryOfATakenPort) {
  auto other = std::make_unique<PortHolder>();
  auto port = other->port();
  auto& edge = make(port);
  edge.start();
  other.reset();

  edge.stop();
  EXPECT_EQ(edge.problem(), std::nullopt);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(rebindStopped) << "the stop waits for the retry to end";
  }
  EXPECT_EQ(edge.http(), nullptr);
  PortHolder next(port);  // free for whoever comes next
  EXPECT_EQ(next.port(), port);
}

}  // namespace
