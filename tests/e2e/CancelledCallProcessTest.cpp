#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <utility>

#include "e2e/AgentHarness.h"
#include "e2e/Chunk.h"
#include "e2e/LauncherClient.h"
#include "support/Eventually.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;

namespace {

constexpr const char* kUser = "auth0|e2e-cancel";

std::string createSheet(const std::string& id) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "gravellion_create_sheet"}, {"arguments", {{"title", id}, {"sheetId", id}}}}}}
      .dump();
}

const std::string kListSheets =
    R"({"jsonrpc":"2.0","id":"list","method":"tools/call","params":{"name":"gravellion_list_sheets","arguments":{}}})";

// The ids of the sheets a gravellion_list_sheets reply lists.
std::vector<std::string> sheetIDs(const Json& reply) {
  std::vector<std::string> ids;
  auto text = reply["result"]["content"][0]["text"];
  if (!text.is_string()) return ids;
  Json listed = Json::parse(text.get<std::string>());
  for (const auto& sheet : listed["sheets"]) ids.push_back(sheet["id"].get<std::string>());
  return ids;
}

// A client gives up on a write while no agent listens (the agent quit, restarts, updates): the
// launcher holds the write and the client's cancel of it until the next agent listens, which must
// not store it then, nor answer it.
struct CancelledCallProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
  std::unique_ptr<ChildProcess> agent;

  bool signedIn = false;

  void start() {
    if (!std::exchange(signedIn, true)) signInWithStoredAccess(fake, home, kUser);
    std::size_t surfaces = home.countInLog("mcp: UDS listening at ");
    agent = startAgent(home, &fake, port);
    ASSERT_TRUE(home.waitForSurface(surfaces + 1)) << home.root();
  }

  void stop() {
    // The stop waits for the start-up's scheme registration, whose helper would otherwise hold
    // the agent's descriptors past its exit.
    awaitSchemeRegistration(home);
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    ASSERT_EQ(agent->waitForExit(), 0) << home.root();
    agent.reset();
  }
};

TEST_F(CancelledCallProcessTest, AWriteHeldByTheLauncherAndCancelledIsNeverStoredNorAnswered) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto launcher = startLauncher(home);
  // Connected before the first stop: a launcher that starts while no socket is there ends.
  ASSERT_TRUE(launcher->writeInput(kListSheets + "\n"));
  ASSERT_TRUE(launcher->readLine().has_value()) << home.root();
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = "held-" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(stop());
    ASSERT_TRUE(launcher->writeInput(createSheet(id) + "\n"));
    ASSERT_TRUE(launcher->waitUntilInputTaken());  // the launcher holds it
    ASSERT_TRUE(launcher->writeInput(cancelLine(id) + "\n"));
    ASSERT_NO_FATAL_FAILURE(start());

    // The next line is the list's reply: nothing came for the cancelled write.
    ASSERT_TRUE(launcher->writeInput(kListSheets + "\n"));
    auto line = launcher->readLine();
    ASSERT_TRUE(line.has_value()) << home.root();
    Json reply = Json::parse(*line);
    ASSERT_EQ(reply["id"], "list") << reply;
    EXPECT_EQ(sheetIDs(reply), std::vector<std::string>{}) << reply;
  }
}

// A running call cancelled by its client stops waiting: a diagram ingest whose local model would
// answer only after half a minute ends with the cancellation at once, and nothing is answered.
TEST_F(CancelledCallProcessTest, ARunningCallThatItsClientCancelsStopsWaitingForTheLocalModel) {
  fake.control("ollama/models", {{"models", {{{"name", "llava:7b"}}}},
                                 {"show", {{"llava:7b", {{"capabilities", {"completion", "vision"}}}}}}});
  fake.control("ollama/script", {{"path", "/api/generate"}, {"delayMs", 30'000}});
  pickLocalVisionModel(home);
  signInWithStoredAccess(fake, home, kUser);
  ChildProcess::Options options;
  options.argv = {QUORLIN_BINARY_DIR "/QuorlinAgent"};
  options.environment = agentEnvironment(home, &fake, port);
  options.environment.push_back("QUORLIN_OLLAMA_PORT=" + std::to_string(fake.state()["ollamaPort"].get<int>()));
  options.outputFile = home.root() / "agent.out";
  agent = std::make_unique<ChildProcess>(std::move(options));
  ASSERT_TRUE(home.waitForSurface(1)) << home.root();
  auto client = quorlin::testing::UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client);
  const Json diagram = {{"projectId", "P1"}, {"imageBase64", "YWJj"}, {"mimeType", "image/png"}, {"prompt", "walls?"}};
  ASSERT_TRUE(client->sendLine(Json{{"jsonrpc", "2.0"},
                                    {"id", 41},
                                    {"method", "tools/call"},
                                    {"params", {{"name", "lumtara_ingest_diagram"}, {"arguments", diagram}}}}
                                   .dump()));
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    Json requests = fake.get("ollama/requests")["requests"];
    for (const auto& request : requests)
      if (request["path"] == "/api/generate") return true;
    return false;
  })) << home.root();
  ASSERT_TRUE(client->sendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":41}})"));

  // The model's wait ends with the cancellation, long before the model would have answered.
  const std::string kCallLine = "localai: ollama_vision:llava:7b task=";
  ASSERT_TRUE(home.waitForLog(kCallLine)) << home.root();
  std::string call;
  for (const auto& message : home.logMessages())
    if (message.rfind(kCallLine, 0) == 0) call = message;
  EXPECT_NE(call.find(" err"), std::string::npos) << call;
  EXPECT_NE(call.find("cancel"), std::string::npos) << call;
  ASSERT_TRUE(client->sendLine(kListSheets));
  auto next = client->readLine();
  ASSERT_TRUE(next.has_value()) << home.root();
  EXPECT_EQ(Json::parse(*next)["id"], "list") << *next;
}

// The same with a client on the official TypeScript SDK, which cancels the call it gave up on at
// its time-out: the host told the model that the call failed, and it stays failed.
TEST_F(CancelledCallProcessTest, AnSDKClientsCallThatTimedOutWhileTheAgentWasStoppedIsNeverStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  Json calls = Json::array({{{"name", "gravellion_list_sheets"}, {"arguments", Json::object()}},
                            {{"waitForInput", true}},
                            {{"name", "gravellion_create_sheet"},
                             {"arguments", {{"title", "Given up"}, {"sheetId", "given-up"}}},
                             {"timeoutMs", 5000}},
                            {{"waitForInput", true}},
                            {{"name", "gravellion_list_sheets"}, {"arguments", Json::object()}}});
  auto sdkClient = startSDKClient(home, calls);
  ASSERT_TRUE(sdkClient);
  ChildProcess& client = *sdkClient;
  auto first = client.readLine();
  ASSERT_TRUE(first.has_value()) << "see " << home.root() / "sdk-client.err";

  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_TRUE(client.writeInput("\n"));
  auto gaveUp = client.readLine();
  ASSERT_TRUE(gaveUp.has_value()) << "see " << home.root() / "sdk-client.err";
  Json timedOut = Json::parse(*gaveUp);
  ASSERT_TRUE(timedOut.contains("error")) << timedOut;
  EXPECT_NE(timedOut["error"]["message"].get<std::string>().find("timed out"), std::string::npos) << timedOut;

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(client.writeInput("\n"));
  auto listed = client.readLine();
  ASSERT_TRUE(listed.has_value()) << "see " << home.root() / "sdk-client.err";
  Json after = Json::parse(*listed);
  ASSERT_EQ(after["name"], "gravellion_list_sheets") << after;
  auto text = after["result"]["content"][0]["text"];
  ASSERT_TRUE(text.is_string()) << after;
  EXPECT_TRUE(Json::parse(text.get<std::string>())["sheets"].empty()) << after;
  EXPECT_EQ(client.waitForExit(), 0);
}

}  // namespace
