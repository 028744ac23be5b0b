/*
 * Drives MCPLifecycle end to end with a real store, an access gate kept in the temporary folder, a
 * fixed bearer secret and a loopback edge built like the composition root's. bringUp creates the
 * lifecycle once, then each call runs startIfAllowed and, unless told otherwise, starts the edge.
 * Tests then probe the Unix socket with line clients and the HTTP "/rpc" route with real requests.
 * The admin-check and outbound-send hooks always throw, so nothing leaves the machine, and store
 * notifications are recorded for comparison.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"
#include "app/FixedBearerSecret.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"
#include "support/UnixLineClient.h"

using namespace quorlin::mcp;
using namespace quorlin::store;
using namespace quorlin::account;
using namespace quorlin::app;
using quorlin::platform::Json;
using quorlin::testing::eventually;
using quorlin::testing::PortHolder;
using quorlin::testing::TemporaryFolder;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kSecret = quorlin::testing::kFixedBearerSecret;
// The exact first log line of a bring-up the gate refuses.
constexpr const char* kDenied = "mcp: gate denied — rpc surface off, render service still up";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

using FixedSecret = quorlin::testing::FixedBearerSecret;

struct LifecycleTest : ::testing::Test {
  TemporaryFolder folder;
  AgentStore store{folder.path(), agentMigrations()};
  // The gate's grant lives in a file inside the fresh temporary folder, so every test begins
  // without access.
  std::shared_ptr<AccessGate> gate =
      std::make_shared<AccessGate>(std::make_shared<quorlin::platform::Defaults>(folder / "suite.json"));
  std::shared_ptr<AgentBearerStore> bearerStore = std::make_shared<AgentBearerStore>(std::make_shared<FixedSecret>());
  // The account generation the environment reports; the fence test moves it to show that a new
  // generation breaks the fence.
  std::atomic<std::int64_t> epoch{1};
  // Guards user, because currentUserID's closure reads it while tests change it.
  std::mutex userMutex;
  std::optional<std::string> user = "auth0|u1";
  quorlin::testing::LogCapture logLines;
  std::optional<std::filesystem::path> socketPath = folder / "mcp.sock";
  // Zero lets the edge take any free port; httpLine and postRPC read the real one back.
  std::uint16_t httpPort = 0;
  quorlin::testing::LogCapture standardError;
  // Whether the bring-up is followed by the edge's start, as the composition root does it.
  bool startEdge = true;

  // The root's loopback edge, as the composition root builds it.
  std::shared_ptr<LoopbackEdge> edge;
  std::unique_ptr<MCPLifecycle> lifecycle;
  std::mutex notifiedMutex;
  std::vector<std::string> notified;

  // In the root's stop order.
  void TearDown() override {
    if (lifecycle) lifecycle->stop();
    if (edge) edge->stop();
    if (lifecycle) lifecycle->awaitDrains();
  }

  void setUser(std::optional<std::string> value) {
    std::lock_guard lock(userMutex);
    user = std::move(value);
  }

  std::function<std::optional<std::string>()> currentUserID() {
    return [this] {
      std::lock_guard lock(userMutex);
      return user;
    };
  }

  MCPLifecycle& bringUp() {
    if (!lifecycle) {
      MCPLifecycle::Environment environment;
      // Reads epoch at each call, so later changes are seen.
      environment.accountGeneration = [this] { return epoch.load(); };
      environment.bearer = [] { return std::optional<std::string>(); };
      environment.gravellionBase = "https://gravellion.invalid";
      LoopbackEdge::Settings settings;
      settings.port = httpPort;
      settings.bearerStore = bearerStore;
      settings.log = logLines.function();
      settings.standardError = standardError.function();
      edge = std::make_shared<LoopbackEdge>(settings);
      environment.edge = edge;
      environment.socketPath = [this] { return socketPath; };
      // Both hooks throw an HTTP-domain error as if offline, so any admin check or outbound
      // request fails without touching the network.
      environment.adminAccessRunner = [](const quorlin::platform::HttpRequest&) -> MCPRequestAuthorizer::Reply {
        throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 7, "offline");
      };
      environment.send = [](const quorlin::platform::HttpRequest&) -> quorlin::platform::HttpResponse {
        throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 7, "offline");
      };
      // Records the notification name of every store change the surface announces.
      environment.notifyStore = [this](const StoreScope& scope) {
        std::lock_guard lock(notifiedMutex);
        notified.push_back(scope.notificationName());
      };
      lifecycle = std::make_unique<MCPLifecycle>(std::move(environment));
    }
    lifecycle->startIfAllowed(store, gate, bearerStore, currentUserID(), logLines.function());
    // Runs after startIfAllowed, which is why the HTTP line follows the surface's own lines in the
    // log.
    if (startEdge) edge->start();
    return *lifecycle;
  }

  std::vector<std::string> takeLog() { return logLines.take(); }

  std::string httpLine() const {
    // Needs the edge listening, since http() is null otherwise.
    return "mcp: HTTP listening on 127.0.0.1:" + std::to_string(lifecycle->http()->localPort());
  }

  quorlin::platform::HttpResponse postRPC(const std::string& authorization) const {
    quorlin::platform::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(lifecycle->http()->localPort()) + "/rpc";
    request.headers = {{"Content-Type", "application/json"}};
    // An empty authorization sends no header at all, so the 401 case also covers a missing header.
    if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
    request.body = kToolsList;
    request.timeout = quorlin::testing::kPatience;
    return quorlin::platform::makeCurlSend()(request);
  }
};

TEST_F(LifecycleTest, DeniedSurfaceKeepsOnlyTheHTTPListener) {
  auto& surface = bringUp();
  EXPECT_EQ(takeLog(), (std::vector<std::string>{kDenied, httpLine()}));
  EXPECT_EQ(surface.server(), nullptr);
  EXPECT_EQ(surface.uds(), nullptr);
  EXPECT_EQ(surface.registrySnapshot(), nullptr);
  EXPECT_EQ(surface.statusSnapshot(), MCPStatusSnapshot::empty);
  EXPECT_FALSE(std::filesystem::exists(*socketPath));
  // The route is still served with no server behind it, so a correct bearer gets 503 rather than
  // 401.
  EXPECT_EQ(postRPC(std::string("Bearer ") + kSecret).status, 503);
}

TEST_F(LifecycleTest, SignedOutIsDeniedEvenWithAFlagOfNobody) {
  // The flag is granted but tied to no account, and no one is signed in.
  gate->setGranted(true, std::nullopt);
  setUser(std::nullopt);
  bringUp();
  EXPECT_EQ(takeLog().front(), kDenied);
  EXPECT_EQ(lifecycle->server(), nullptr);
}

TEST_F(LifecycleTest, GrantedSurfaceServesTheToolsOverBothTransports) {
  gate->setGranted(true, "auth0|u1");
  auto& surface = bringUp();
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"mcp: UDS listening at " + socketPath->string(), httpLine()}));
  ASSERT_NE(surface.registrySnapshot(), nullptr);
  // The registry lists its three namespaces in sorted order.
  EXPECT_EQ(surface.registrySnapshot()->namespaces(), (std::vector<std::string>{"gravellion", "lumtara", "quorlin"}));
  EXPECT_TRUE(std::filesystem::is_socket(*socketPath));

  // Two open connections, so the status snapshot later counts both.
  auto first = UnixLineClient::connect(socketPath->string());
  auto second = UnixLineClient::connect(socketPath->string());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->sendLine(kToolsList));
  auto reply = first->readLine();
  ASSERT_TRUE(reply.has_value());
  Json tools = Json::parse(*reply)["result"]["tools"];
  ASSERT_TRUE(tools.is_array());
  EXPECT_FALSE(tools.empty());

  ASSERT_TRUE(second->sendLine(
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"gravellion_list_sheets","arguments":{}}})"));
  auto call = second->readLine();
  ASSERT_TRUE(call.has_value());
  Json result = Json::parse(*call)["result"];
  EXPECT_EQ(result["isError"], false) << *call;
  // The tool's result is JSON carried as text; a fresh store has no sheets.
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), (Json{{"sheets", Json::array()}}));

  auto status = surface.statusSnapshot();
  EXPECT_EQ(status.activeConnectionCount, 2);
  ASSERT_TRUE(status.lastToolCall.has_value());
  EXPECT_EQ(status.lastToolCall->name, "gravellion_list_sheets");

  auto http = postRPC(std::string("Bearer ") + kSecret);
  EXPECT_EQ(http.status, 200);
  EXPECT_TRUE(Json::parse(http.body)["result"]["tools"].is_array()) << http.body;
  EXPECT_EQ(postRPC("Bearer wrong").status, 401);
  // A missing header is refused like a wrong one.
  EXPECT_EQ(postRPC("").status, 401);
}

// The tools' writes are announced through the poster the surface was given, for the panel and
// the user's other programs.
TEST_F(LifecycleTest, ToolWritesAnnounceTheOwnersStoreChange) {
  gate->setGranted(true, "auth0|u1");
  bringUp();
  auto client = UnixLineClient::connect(socketPath->string());
  ASSERT_TRUE(client);
  struct Case {
    const char* call;
    const char* notified;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"gravellion_create_sheet",)"
       R"("arguments":{"title":"Packing"}}})",
       "com.quorlin.store.gravellion.auth0|u1.changed"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lumtara_create_scene",)"
       R"("arguments":{"projectId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","name":"Night"}}})",
       "com.quorlin.store.lumtara.auth0|u1.changed"},
  };
  // Notifications are cleared before each call, so each case expects exactly the one name for its
  // namespace and the signed-in user.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    {
      std::lock_guard lock(notifiedMutex);
      notified.clear();
    }
    ASSERT_TRUE(client->sendLine(c.call));
    auto reply = client->readLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Json::parse(*reply)["result"]["isError"], false) << *reply;
    // Held while comparing, because notifications arrive from the surface's side.
    std::lock_guard lock(notifiedMutex);
    EXPECT_EQ(notified, std::vector<std::string>{c.notified});
  }
}

// A take-down closes the socket and its idle connections at once; the HTTP server is the root's
// and serves on, "/rpc" refusing until the next bring-up gives it a server again.
TEST_F(LifecycleTest, TakeDownClosesTheSocketAndKeepsTheHTTPServerThenComesBack) {
  gate->setGranted(true, "auth0|u1");
  auto& surface = bringUp();
  std::uint16_t port = surface.http()->localPort();
  auto client = UnixLineClient::connect(socketPath->string());
  ASSERT_TRUE(client.has_value());

  surface.stop();
  // The idle connection is closed by the take-down itself, not by the client.
  EXPECT_TRUE(client->closedWithin(quorlin::testing::kPatience));
  EXPECT_FALSE(std::filesystem::exists(*socketPath));
  EXPECT_EQ(surface.registrySnapshot(), nullptr);
  EXPECT_EQ(surface.server(), nullptr);
  EXPECT_EQ(surface.statusSnapshot(), MCPStatusSnapshot::empty);
  EXPECT_FALSE(UnixLineClient::connect(socketPath->string()).has_value());
  ASSERT_NE(surface.http(), nullptr);
  // The edge keeps serving, and "/rpc" answers 503 with no server behind it.
  EXPECT_EQ(postRPC(std::string("Bearer ") + kSecret).status, 503);

  // Drops the earlier lines, so the next comparison sees only the restart's.
  takeLog();
  surface.startIfAllowed(store, gate, bearerStore, currentUserID(), logLines.function());
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"mcp: UDS listening at " + socketPath->string(), httpLine()}));
  EXPECT_TRUE(UnixLineClient::connect(socketPath->string()).has_value());
  // The edge never rebound, so the port is unchanged.
  EXPECT_EQ(surface.http()->localPort(), port);
  EXPECT_EQ(postRPC(std::string("Bearer ") + kSecret).status, 200);
}

TEST_F(LifecycleTest, ObserversHearOfEachBringUpAndTakeDownWithTheRegistryInPlace) {
  gate->setGranted(true, "auth0|u1");
  auto& surface = bringUp();
  std::vector<bool> registryWhenTold;
  // The observer runs on each take-down and bring-up and reads the registry as it stands then:
  // gone, present, gone.
  auto subscription =
      surface.observeSurface([&] { registryWhenTold.push_back(surface.registrySnapshot() != nullptr); });
  surface.stop();
  surface.startIfAllowed(store, gate, bearerStore, currentUserID(), logLines.function());
  surface.stop();
  EXPECT_EQ(registryWhenTold, (std::vector<bool>{false, true, false}));
}

TEST_F(LifecycleTest, HTTPStartFailureLeavesTheSocketServing) {
  PortHolder other;
  // Another listener holds the port, so the edge's start fails while the socket still comes up.
  httpPort = other.port();

  gate->setGranted(true, "auth0|u1");
  auto& surface = bringUp();
  auto log = takeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "mcp: UDS listening at " + socketPath->string());
  EXPECT_EQ(log[1].rfind("mcp: HTTP start failed: ", 0), 0u) << log[1];
  // The failure line carries a reason after its prefix.
  EXPECT_GT(log[1].size(), std::string("mcp: HTTP start failed: ").size());
  EXPECT_EQ(surface.http(), nullptr);

  auto client = UnixLineClient::connect(socketPath->string());
  ASSERT_TRUE(client && client->sendLine(kToolsList));
  EXPECT_TRUE(client->readLine().has_value());
  EXPECT_EQ(surface.statusSnapshot().activeConnectionCount, 1);
}

// The surface never starts or stops the edge's server: a bring-up before the edge listens gives
// "/rpc" its server for the port's first request, and a take-down leaves the port served and a
// retry of a taken one running.
TEST_F(LifecycleTest, BringUpAndTakeDownOnlySwapTheRPCRoute) {
  // Brings the surface up before the edge listens, to show the route is ready for the port's first
  // request.
  startEdge = false;
  gate->setGranted(true, "auth0|u1");
  auto& surface = bringUp();
  EXPECT_EQ(surface.http(), nullptr);
  // The edge's server exists, but nothing listens yet.
  EXPECT_FALSE(edge->server()->listening());
  EXPECT_EQ(takeLog(), std::vector<std::string>{"mcp: UDS listening at " + socketPath->string()})
      << "no HTTP line before the edge listens";

  edge->start();
  EXPECT_EQ(takeLog(), std::vector<std::string>{httpLine()});
  EXPECT_EQ(postRPC(std::string("Bearer ") + kSecret).status, 200);

  surface.stop();
  ASSERT_TRUE(edge->server()->listening());
  EXPECT_EQ(postRPC(std::string("Bearer ") + kSecret).status, 503);
}

TEST_F(LifecycleTest, TakeDownLeavesTheRetryOfATakenPortRunning) {
  PortHolder other;
  // No access is granted here, so the surface is denied, yet the edge still retries the held port.
  httpPort = other.port();
  auto& surface = bringUp();
  ASSERT_TRUE(edge->problem().has_value());
  surface.stop();
  EXPECT_TRUE(edge->problem().has_value()) << "the edge still tries the port";
  surface.startIfAllowed(store, gate, bearerStore, currentUserID(), logLines.function());
  // Only the edge's first failure wrote to standard error; neither bring-up started a second
  // attempt.
  EXPECT_EQ(standardError.lines().size(), 1u) << "the bring-up tried nothing of its own";
}

TEST_F(LifecycleTest, SocketStartFailureLeavesHTTPServing) {
  // The socket's parent folder does not exist, so binding fails; HTTP is unaffected.
  socketPath = folder / "no-such-folder" / "mcp.sock";
  gate->setGranted(true, "auth0|u1");
  auto& surface = bringUp();
  auto log = takeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("mcp: UDS start failed: ", 0), 0u) << log[0];
  EXPECT_EQ(log[1], httpLine());
  EXPECT_EQ(surface.uds(), nullptr);
  EXPECT_NE(surface.server(), nullptr);
  EXPECT_EQ(postRPC(std::string("Bearer ") + kSecret).status, 200);
}

TEST_F(LifecycleTest, NoContainerMeansNoSocketAndNoLine) {
  // With no socket path there is no socket and no UDS line.
  socketPath.reset();
  gate->setGranted(true, "auth0|u1");
  auto& surface = bringUp();
  EXPECT_EQ(takeLog(), std::vector<std::string>{httpLine()});
  EXPECT_EQ(surface.uds(), nullptr);
  EXPECT_NE(surface.server(), nullptr);
}

TEST_F(LifecycleTest, AccountFenceHoldsOnlyForTheSameAccountWithAccess) {
  gate->setGranted(true, "auth0|u1");
  struct Case {
    const char* name;
    std::function<void(LifecycleTest&)> change;
    bool holds;
  };
  const Case cases[] = {
      {"nothing changed", [](LifecycleTest&) {}, true},
      {"epoch moved", [](LifecycleTest& t) { ++t.epoch; }, false},
      {"another account", [](LifecycleTest& t) { t.setUser("auth0|u2"); }, false},
      {"signed out", [](LifecycleTest& t) { t.setUser(std::nullopt); }, false},
      {"access withdrawn", [](LifecycleTest& t) { t.gate->setGranted(false, "auth0|u1"); }, false},
  };
  // Reads the live epoch, so a change made after the fence is built is seen.
  auto generation = [this] { return epoch.load(); };
  for (const auto& c : cases) {
    // Each case changes shared state, so access and user are reset before the next fence is built.
    gate->setGranted(true, "auth0|u1");
    setUser("auth0|u1");
    // The fence is built first and checked after the change: it holds only while generation, user
    // and access all match what it captured.
    auto fence = MCPLifecycle::accountFence(Identity{"auth0|u1", std::nullopt}, generation, currentUserID(), gate);
    c.change(*this);
    EXPECT_EQ(fence(), c.holds) << c.name;
  }
  setUser(std::nullopt);
  // An anonymous identity with no one signed in fails even though nothing changed.
  auto anonymous = MCPLifecycle::accountFence(Identity{"anonymous", std::nullopt}, generation, currentUserID(), gate);
  EXPECT_FALSE(anonymous());
}

// A call made after access is withdrawn is refused by the surface still up until its restart.
TEST_F(LifecycleTest, WithdrawnAccessRefusesCallsBeforeTheRestart) {
  gate->setGranted(true, "auth0|u1");
  bringUp();
  // Access is withdrawn without a restart, so the running surface must refuse on its own.
  gate->setGranted(false, "auth0|u1");
  auto client = UnixLineClient::connect(socketPath->string());
  ASSERT_TRUE(client && client->sendLine(kToolsList));
  auto reply = client->readLine();
  ASSERT_TRUE(reply.has_value());
  // The call gets a JSON-RPC error instead of a tools result.
  EXPECT_EQ(Json::parse(*reply)["error"]["code"], -32001) << *reply;
}

}  // namespace
