#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>

#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using quorlin::testing::eventually;

namespace {

constexpr const char* kUser = "auth0|drain-user";
constexpr const char* kSecret = "7d1c0e5d9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d";
// The local model stand-in answers a diagram this long after it was asked: long enough for the
// test to change the account meanwhile, however busy the machine.
constexpr int kSlowModelMilliseconds = 8000;
constexpr int kAccountChanged = -32603;

const Json kDiagram = {{"projectId", "P1"}, {"imageBase64", "YWJj"}, {"mimeType", "image/png"}, {"prompt", "walls?"}};

std::string toolCall(const std::string& id, const std::string& name, const Json& arguments) {
  return Json{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}}
      .dump();
}

// How an MCP client reaches the agent: through the launcher, as a client on standard streams
// does, or over HTTP with the bearer secret.
enum class Route { launcher, http };

std::string routeName(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::launcher ? "ThroughTheLauncher" : "OverHTTP";
}

struct SurfaceDrainTest : ::testing::TestWithParam<Route> {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
  std::unique_ptr<ChildProcess> agent;
  // Through the launcher, the slow call has a client of its own: each reads only its replies.
  std::unique_ptr<LauncherClient> slowLauncher;
  std::unique_ptr<LauncherClient> launcher;

  // Signed in with MCP access, the diagram ingest on a local vision model that answers slowly.
  void startAgent(std::vector<std::string> extraEnvironment = {}) {
    fake.control("ollama/models", {{"models", {{{"name", "llava:7b"}}}},
                                   {"show", {{"llava:7b", {{"capabilities", {"completion", "vision"}}}}}}});
    fake.control("ollama/script", {{"path", "/api/generate"}, {"delayMs", kSlowModelMilliseconds}});
    pickLocalVisionModel(home);
    signInWithStoredAccess(fake, home, kUser);
    storeBearerSecret(home, kSecret);
    ChildProcess::Options options;
    options.argv = {QUORLIN_BINARY_DIR "/QuorlinAgent"};
    options.environment = agentEnvironment(home, &fake, port);
    options.environment.push_back("QUORLIN_OLLAMA_PORT=" + std::to_string(fake.state()["ollamaPort"].get<int>()));
    options.environment.insert(options.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    options.outputFile = home.root() / "agent.out";
    agent = std::make_unique<ChildProcess>(std::move(options));
    ASSERT_TRUE(home.waitForSurface(1)) << home.root();
    if (GetParam() != Route::launcher) return;
    slowLauncher = std::make_unique<LauncherClient>(home);
    launcher = std::make_unique<LauncherClient>(home);
  }

  // One call on the test's route: the reply, or null when the connection ended without one.
  Json call(const std::string& id, const std::string& tool, const Json& arguments) {
    if (GetParam() == Route::launcher) return (id == "slow" ? slowLauncher : launcher)->call(tool, arguments);
    try {
      auto reply = postRPC(port, kSecret, toolCall(id, tool, arguments));
      return reply.body.empty() ? Json() : Json::parse(reply.body, nullptr, false);
    } catch (const std::exception&) {
      return Json();  // "Empty reply from server"
    }
  }

  bool modelAsked() {
    return eventually([&] {
      Json requests = fake.get("ollama/requests")["requests"];
      for (const auto& request : requests)
        if (request["path"] == "/api/generate") return true;
      return false;
    });
  }

  // The web service withdraws MCP access and the agent hears of it: the surface is taken down
  // and comes up without JSON-RPC.
  void withdrawAccess() { ASSERT_TRUE(withdrawMCPAccess(fake, home, kUser)); }

  // The sheets of `id` that the agent lists once access is granted again.
  std::size_t sheetsStored(const std::string& id) {
    EXPECT_TRUE(grantMCPAccess(fake, home, kUser));
    auto listed = call("list", "gravellion_list_sheets", Json::object());
    std::size_t count = 0;
    auto text = listed["result"]["content"][0]["text"];
    EXPECT_TRUE(text.is_string()) << listed;
    if (!text.is_string()) return 0;
    Json sheets = Json::parse(text.get<std::string>())["sheets"];
    for (const auto& sheet : sheets) count += sheet["id"] == id ? 1 : 0;
    return count;
  }
};

// A call running when the access changes gets its reply (here the account-changed failure, the
// result when the model was quicker than the change), never the end of its connection; a write
// answered before the change stays stored once, so the client has nothing to retry.
TEST_P(SurfaceDrainTest, ACallAcrossAnAccessChangeGetsItsReplyAndAnAnsweredWriteStaysStoredOnce) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  auto slow = std::async(std::launch::async, [&] { return call("slow", "lumtara_ingest_diagram", kDiagram); });
  ASSERT_TRUE(modelAsked());
  auto written = call("write", "gravellion_create_sheet", {{"title", "Packing"}, {"sheetId", "s-1"}});
  ASSERT_EQ(written["result"]["isError"], false) << written;

  ASSERT_NO_FATAL_FAILURE(withdrawAccess());
  Json reply = slow.get();
  ASSERT_TRUE(reply.is_object()) << "no reply: " << home.root();
  if (reply.contains("error")) {
    EXPECT_EQ(reply["error"]["code"], kAccountChanged) << reply;
  } else {
    EXPECT_EQ(reply["result"]["isError"], false) << reply;
  }
  EXPECT_EQ(home.countInLog("mcp: take-down cut "), 0u);
  EXPECT_EQ(sheetsStored("s-1"), 1u);
}

// The agent asked to stop answers the call it is running before it exits.
TEST_P(SurfaceDrainTest, SigtermDuringASlowCallAnswersItThenExitsZero) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  awaitSchemeRegistration(home);
  auto slow = std::async(std::launch::async, [&] { return call("slow", "lumtara_ingest_diagram", kDiagram); });
  ASSERT_TRUE(modelAsked());
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);

  Json reply = slow.get();
  ASSERT_TRUE(reply.is_object()) << "no reply: " << home.root();
  ASSERT_TRUE(reply.contains("result")) << reply;
  auto answer = Json::parse(reply["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(answer["status"], "ok") << answer;
  EXPECT_EQ(agent->waitForExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.socketPath()));
}

INSTANTIATE_TEST_SUITE_P(Routes, SurfaceDrainTest, ::testing::Values(Route::launcher, Route::http), routeName);

// A client of the launcher sends a call while another of its calls runs and the surface stops
// (for an access change, or the agent's SIGTERM): the one sent is answered at once with the
// error that says to send it again, and the one running gets its reply; nothing waits for a
// client's timeout.
struct SentWhileDrainingTest : SurfaceDrainTest {
  // How the surface is made to stop while the slow call runs; returns once it has begun.
  enum class Stop { accessChange, sigterm };

  void stopSurface(Stop how) {
    if (how == Stop::accessChange) return withdrawAccess();
    awaitSchemeRegistration(home);
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    // The socket file goes at the start of the take-down.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(home.socketPath()); })) << home.root();
  }

  void sendDuringTheDrain(Stop how) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    auto client = startLauncher(home);
    ASSERT_TRUE(client->writeInput(toolCall("slow", "lumtara_ingest_diagram", kDiagram) + "\n"));
    ASSERT_TRUE(modelAsked());
    ASSERT_NO_FATAL_FAILURE(stopSurface(how));

    ASSERT_TRUE(client->writeInput(toolCall("second", "gravellion_list_sheets", Json::object()) + "\n"));
    auto refused = client->readLine();
    ASSERT_TRUE(refused.has_value()) << "the call sent during the drain was not answered: " << home.root();
    Json second = Json::parse(*refused);
    EXPECT_EQ(second["id"], "second") << second;
    EXPECT_EQ(second["error"]["code"], -32603) << second;
    EXPECT_EQ(second["error"]["message"],
              "The MCP service is restarting or stopping and did not run this request. Send it again.");

    auto answered = client->readLine();
    ASSERT_TRUE(answered.has_value()) << "the running call was not answered: " << home.root();
    EXPECT_EQ(Json::parse(*answered)["id"], "slow") << *answered;
  }
};

TEST_P(SentWhileDrainingTest, ThroughTheLauncherACallSentDuringAnAccessChangeIsAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(sendDuringTheDrain(Stop::accessChange));
}

TEST_P(SentWhileDrainingTest, ThroughTheLauncherACallSentDuringTheStopOfSigtermIsAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(sendDuringTheDrain(Stop::sigterm));
  EXPECT_EQ(agent->waitForExit(), 0);
}

// The same with a client on the official TypeScript SDK: its call made during the drain raises
// the agent's error rather than the SDK's time-out.
TEST_P(SentWhileDrainingTest, AnSDKClientsCallDuringTheDrainRaisesTheAgentsErrorNotATimeOut) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  Json calls = Json::array({{{"name", "lumtara_ingest_diagram"}, {"arguments", kDiagram}, {"background", true}},
                            {{"waitForInput", true}},
                            {{"name", "gravellion_list_sheets"}, {"arguments", Json::object()}}});
  auto sdkClient = startSDKClient(home, calls);
  ASSERT_TRUE(sdkClient);
  ChildProcess& client = *sdkClient;
  ASSERT_TRUE(modelAsked());
  ASSERT_NO_FATAL_FAILURE(withdrawAccess());
  ASSERT_TRUE(client.writeInput("\n"));

  std::map<std::string, Json> answers;
  for (int i = 0; i < 2; ++i) {
    auto line = client.readLine();
    ASSERT_TRUE(line.has_value()) << "see " << home.root() / "sdk-client.err";
    Json answer = Json::parse(*line);
    answers[answer["name"].get<std::string>()] = answer;
  }
  Json second = answers["gravellion_list_sheets"];
  ASSERT_TRUE(second.contains("error")) << second;
  EXPECT_EQ(second["error"]["mcpError"], true) << second;
  EXPECT_EQ(second["error"]["code"], -32603) << second;
  EXPECT_NE(second["error"]["message"].get<std::string>().find("restarting or stopping"), std::string::npos) << second;
  EXPECT_TRUE(answers.contains("lumtara_ingest_diagram"));
  EXPECT_EQ(client.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, SentWhileDrainingTest, ::testing::Values(Route::launcher), routeName);

// With no time granted to the drain, the bound is past as soon as the state is reached: the
// call still running is cut, answered with the error that says nothing of it was stored, and the
// log says so. The socket drains at the take-down; the HTTP
// server, which a take-down leaves serving, at the agent's stop.
struct SurfaceDrainBoundTest : SurfaceDrainTest {
  // The diagram ingest stores nothing before its model answers.
  static void expectCut(const Json& reply) {
    EXPECT_EQ(reply["id"], "slow") << reply;
    EXPECT_EQ(reply["error"]["code"], -32603) << reply;
    EXPECT_EQ(reply["error"]["message"],
              "The MCP service stopped before this request finished, and nothing it changed was stored. Send it again.")
        << reply;
  }
};

TEST_P(SurfaceDrainBoundTest, ACallStillRunningAtTheBoundIsCutWithItsLogLine) {
  ASSERT_NO_FATAL_FAILURE(startAgent({"QUORLIN_DRAIN_MILLISECONDS=0"}));
  if (GetParam() == Route::launcher) {
    auto client = quorlin::testing::UnixLineClient::connect(home.socketPath().string());
    ASSERT_TRUE(client && client->sendLine(toolCall("slow", "lumtara_ingest_diagram", kDiagram)));
    ASSERT_TRUE(modelAsked());
    ASSERT_NO_FATAL_FAILURE(withdrawAccess());
    auto line = client->readLine();
    ASSERT_TRUE(line.has_value()) << "the cut call was not answered: " << home.root();
    expectCut(Json::parse(*line));
    EXPECT_TRUE(client->closedWithin(kPatience));
    EXPECT_TRUE(home.waitForLog("mcp: take-down cut 1 request still running on the socket after 0 s")) << home.root();
    return;
  }
  awaitSchemeRegistration(home);
  auto slow = std::async(std::launch::async, [&] { return call("slow", "lumtara_ingest_diagram", kDiagram); });
  ASSERT_TRUE(modelAsked());
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  expectCut(slow.get());
  EXPECT_EQ(agent->waitForExit(), 0);
  EXPECT_EQ(home.countInLog("mcp: take-down cut 1 request still running on the HTTP after 0 s"), 1u) << home.root();
}

INSTANTIATE_TEST_SUITE_P(Routes, SurfaceDrainBoundTest, ::testing::Values(Route::launcher, Route::http), routeName);

// "/render" is the HTTP server's own, not the surface's: a request on its way in while the access
// changes is still answered.
TEST(RenderAcrossAccessChangeTest, ARenderRequestInFlightAcrossAnAccessChangeIsAnswered) {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
  signInWithStoredAccess(fake, home, kUser);
  auto agent = quorlin::e2e::startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForSurface(1)) << home.root();

  // Refused for its missing fields once whole: the reply needs no render page.
  const std::string body = R"({"shotId":"s","camId":"c"})";
  auto client = quorlin::testing::SocketClient::tcp(port);
  ASSERT_TRUE(client.connected());
  std::string head = "POST /render/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  client.write(head + body.substr(0, 10));

  ASSERT_TRUE(withdrawMCPAccess(fake, home, kUser));
  ASSERT_TRUE(home.waitForLog("mcp: HTTP listening on ", kPatience, 2));
  client.write(body.substr(10));
  auto reply = client.readUntilClosed();
  EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;
}

}  // namespace
