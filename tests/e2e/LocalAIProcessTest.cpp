/*
 * End-to-end tests of the agent's local AI lifecycle against the fake Ollama server in
 * FakeServices. Each test signs in and starts the agent binary with QUORLIN_OLLAMA_PORT set to the
 * fake's port, or to an unused port. It then waits for the UDS listening line. It checks log
 * lines, the requests the fake recorded, and tool replies read through a launcher.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"

using namespace quorlin::e2e;

namespace {

constexpr const char* kUser = "auth0|localai-user";
constexpr const char* kStarted = "localai: lifecycle started (probes on demand)";

struct LocalAIProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();

  // Adds the Ollama port to the usual agent environment and sends the agent's output to agent.out
  // in the test home.
  std::unique_ptr<ChildProcess> startAgentWithOllamaPort(int ollamaPort) {
    ChildProcess::Options options;
    options.argv = {QUORLIN_BINARY_DIR "/QuorlinAgent"};
    options.environment = agentEnvironment(home, &fake, port);
    options.environment.push_back("QUORLIN_OLLAMA_PORT=" + std::to_string(ollamaPort));
    options.outputFile = home.root() / "agent.out";
    return std::make_unique<ChildProcess>(std::move(options));
  }

  Json ollamaRequests() { return fake.get("ollama/requests")["requests"]; }

  // The tests wait for this log line as the sign that the MCP socket is up.
  std::string udsLine() const { return "mcp: UDS listening at " + home.socketPath().string(); }
};

TEST_F(LocalAIProcessTest, StartsOnceBeforeTheBringUpAndProbesTheOllamaServer) {
  fake.control("ollama/models", {{"models", {{{"name", "llama3:8b"}}, {{"name", "llava:7b"}}, {{"name", "bge-m3"}}}}});
  signInWithStoredAccess(fake, home, kUser);
  // The port the fake Ollama server listens on, as the fake reports it.
  auto agent = startAgentWithOllamaPort(fake.state()["ollamaPort"].get<int>());
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();

  auto messages = home.logMessages();
  // The start line must appear exactly once and before the first "mcp: " line. rfind with position
  // 0 is a prefix test.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kStarted), 1);
  auto started = std::find(messages.begin(), messages.end(), kStarted);
  auto bringUp =
      std::find_if(messages.begin(), messages.end(), [](const std::string& m) { return m.rfind("mcp: ", 0) == 0; });
  EXPECT_LT(started, bringUp);

  // The first probe: the model list, then one capability request per listed model.
  Json requests;
  // Polls every 20 ms until four requests are in or the patience runs out: one /api/tags, then one
  // /api/show for each of the three listed models.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    requests = ollamaRequests();
  } while (requests.size() < 4 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(requests.size(), 4u) << requests.dump();
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/tags");
  // A multiset, because the show requests may come in any order and a repeated model would still
  // show up.
  std::multiset<std::string> shown;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["method"], "POST");
    EXPECT_EQ(requests[i]["path"], "/api/show");
    shown.insert(requests[i]["body"]["model"].get<std::string>());
  }
  EXPECT_EQ(shown, (std::multiset<std::string>{"bge-m3", "llama3:8b", "llava:7b"}));

  // Serving tools/list through the launcher must not start the lifecycle a second time.
  EXPECT_FALSE(toolsThroughLauncher(home).empty());
  EXPECT_EQ(home.countInLog(kStarted), 1u);
}

// The diagram ingest runs through the lifecycle's registry: no pick, so the cloud AI answers with
// the signed-in user's token; then an Ollama vision model picked in the settings answers, and a
// failing model's error reaches the client in its textual form, with one log line per call.
TEST_F(LocalAIProcessTest, TheDiagramIngestRunsOnTheChosenProvider) {
  // A single model, which the fake's show answer marks as vision-capable.
  fake.control("ollama/models", {{"models", {{{"name", "llava:7b"}}}},
                                 {"show", {{"llava:7b", {{"capabilities", {"completion", "vision"}}}}}}});
  signInWithStoredAccess(fake, home, kUser);
  auto agent = startAgentWithOllamaPort(fake.state()["ollamaPort"].get<int>());
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  auto launcher = startLauncher(home);
  // Each call writes one tools/call, takes the next output line as its reply without checking its
  // id, and parses the result text as JSON.
  auto ingest = [&](int id) {
    Json call = {{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "tools/call"},
                 {"params",
                  {{"name", "lumtara_ingest_diagram"},
                   {"arguments",
                    {{"projectId", "P1"}, {"imageBase64", "YWJj"}, {"mimeType", "image/png"}, {"prompt", "walls?"}}}}}};
    EXPECT_TRUE(launcher->writeInput(call.dump() + "\n"));
    auto reply = launcher->readLine();
    if (!reply) return Json();
    return Json::parse(Json::parse(*reply)["result"]["content"][0]["text"].get<std::string>());
  };

  auto cloud = ingest(1);
  EXPECT_EQ(cloud["status"], "ok") << cloud.dump();
  EXPECT_EQ(cloud["providerId"], "cloud_fallback");
  // "YWJj" is 4 Base64 characters, which is the count both providers echo back.
  EXPECT_EQ(cloud["rawText"], "cloud: walls? [image/png, 4 Base64 characters]");

  pickLocalVisionModel(home);
  auto local = ingest(2);
  EXPECT_EQ(local["status"], "ok") << local.dump();
  EXPECT_EQ(local["providerId"], "ollama_vision:llava:7b");
  EXPECT_EQ(local["rawText"], "ollama llava:7b: walls? [4 Base64 characters]");

  // Scripts the fake so that /api/generate answers 500 with an error body; the third ingest, still
  // on the picked model, gets it.
  fake.control("ollama/script",
               {{"path", "/api/generate"}, {"status", 500}, {"body", "{\"error\":\"out of memory\"}"}});
  auto failed = ingest(3);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"], "transport(\"ollama_vision: HTTP 500, out of memory\")");

  EXPECT_TRUE(home.waitForLog("localai: ", kPatience, 4));  // the lifecycle's line and three calls
  EXPECT_EQ(home.countInLog("localai: cloud_fallback task=vision dur="), 1u);
  // The failed call logs under the vision provider too, which is why there are two such lines.
  EXPECT_EQ(home.countInLog("localai: ollama_vision:llava:7b task=vision dur="), 2u);
}

TEST_F(LocalAIProcessTest, WithoutAnOllamaServerTheAgentServesToolsAsBefore) {
  signInWithStoredAccess(fake, home, kUser);
  // A free port has nothing listening on it, so no Ollama server answers, yet the lifecycle still
  // starts once and tools are still served.
  auto agent = startAgentWithOllamaPort(freePort());
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  EXPECT_EQ(home.countInLog(kStarted), 1u);
  auto tools = toolsThroughLauncher(home);
  ASSERT_TRUE(tools.is_array());
  EXPECT_FALSE(tools.empty());
}

}  // namespace
