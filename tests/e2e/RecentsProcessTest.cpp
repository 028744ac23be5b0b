// The recents as the running agent keeps them: pulled from the fake web services at start-up
// and served to an MCP client through the launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"
#include "support/Eventually.h"

using namespace quorlin::e2e;
namespace platform = quorlin::platform;

namespace {

// The user id is used both for the sign-in and for the MCP access the fake grants, so
// quorlin_get_user must report this same sub.
constexpr const char* kUser = "auth0|e2e-recents";
// The project id is expected back unchanged as the lumtara entityId in both the recents and the
// context.
constexpr const char* kProject = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Each test owns its own home folder and fake services; only start() launches the agent, and
// TearDown stops it only if one was started.
struct RecentsProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::unique_ptr<ChildProcess> agent;

  void SetUp() override {
    // These control calls fix what the fake will answer before any agent runs: MCP access granted
    // for kUser, a signed-in session, and the two lists the pull will fetch.
    fake.control("mcp-access", {{"granted", true}, {"sub", kUser}});
    fake.signIn(home, kUser);
    // The sheets list mixes shapes on purpose: the second sheet has a numeric id and a title
    // instead of a name, and the first has milliseconds; the expected recents show 77 turned into
    // "77" and ".250Z" cut to whole seconds.
    fake.control("recents/lists",
                 {{"sheets",
                   {{"sheets",
                     {{{"id", "sheet-9"}, {"name", "Camping"}, {"updatedAt", "2025-03-04T05:06:07.250Z"}},
                      {{"id", 77}, {"title", "Groceries"}, {"updatedAt", "2025-03-03T00:00:00Z"}}}}}},
                  {"projects",
                   {{"projects", {{{"id", kProject}, {"name", "Opening"}, {"updatedAt", "2025-03-05T00:00:00Z"}}}}}}});
  }
  // The agent is stopped and released here, before the fixture's other members are destroyed.
  void TearDown() override {
    if (agent) {
      agent->terminate();
      agent.reset();
    }
  }

  // The agent with TMPDIR in the test's folder.
  void start() {
    ChildProcess::Options options;
    options.argv = {QUORLIN_BINARY_DIR "/QuorlinAgent"};
    options.environment = agentEnvironment(home, &fake, freePort());
    // TMPDIR points into the test's folder so a fallback database the agent may create lands where
    // the third test can list it.
    options.environment.push_back("TMPDIR=" + temporary().string());
    options.outputFile = home.root() / "agent.out";
    // The folder must exist before the child starts, or the agent would be handed a TMPDIR that is
    // not there.
    std::filesystem::create_directories(temporary());
    agent = std::make_unique<ChildProcess>(std::move(options));
  }
  std::filesystem::path temporary() const { return home.root() / "tmp"; }

  // Asks the fake, on its control path, for the requests it received on the recents paths, as a
  // JSON array whose entries carry at least a path and an authorization header.
  Json listRequests() {
    platform::HttpRequest request;
    request.url = fake.base() + "/__control/recents/requests";
    request.timeout = kPatience;
    return Json::parse(platform::makeCurlSend()(request).body);
  }
};

TEST_F(RecentsProcessTest, TheFirstPullRunsAtOnceAndTheToolsServeWhatItPulled) {
  storeMCPAccess(home, kUser);
  start();
  // The pull runs on its own after start, so this retries until both list requests have reached
  // the fake; they arrive sheets first, then projects.
  ASSERT_TRUE(quorlin::testing::eventually([&] { return listRequests().size() >= 2; })) << home.root();
  Json requests = listRequests();
  EXPECT_EQ(requests[0]["path"], "/api/user/sheets");
  EXPECT_EQ(requests[1]["path"], "/api/v1/projects");
  for (const auto& request : requests)
    EXPECT_TRUE(request["authorization"].get<std::string>().starts_with("Bearer ")) << request;

  ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ")) << home.root();
  LauncherClient client(home);
  // The initialize request and the initialized notification form the MCP handshake that comes
  // before any tool call.
  ASSERT_FALSE(client.request("initialize", {{"protocolVersion", "2025-06-18"}}).is_null());
  client.notify("notifications/initialized");

  // Newest first by openedAt: the project on 03-05, then sheet-9 on 03-04, then 77 on 03-03.
  const Json expected = {
      {{"app", "lumtara"}, {"entityId", kProject}, {"openedAt", "2025-03-05T00:00:00Z"}},
      {{"app", "gravellion"}, {"entityId", "sheet-9"}, {"openedAt", "2025-03-04T05:06:07Z"}},
      {{"app", "gravellion"}, {"entityId", "77"}, {"openedAt", "2025-03-03T00:00:00Z"}},
  };
  Json recents;
  // The tools may answer before the pulled rows are stored, so the call is repeated until three
  // recents come back; the comparison that follows checks them.
  quorlin::testing::eventually([&] {
    recents = toolObject(client.call("quorlin_get_recent", Json::object()))["recents"];
    return recents.size() == expected.size();
  });
  EXPECT_EQ(recents, expected);
  // A limit given as text is the default, 20, as the tool promises.
  EXPECT_EQ(toolObject(client.call("quorlin_get_recent", {{"limit", "one"}}))["recents"], expected);
  // Arguments that are not an object at all are refused with invalid params, -32602, unlike a bad
  // limit inside an object.
  Json refused = client.call("quorlin_get_recent", Json("one"));
  EXPECT_EQ(refused.value("error", Json::object()),
            (Json{{"code", -32602}, {"message", "arguments: expected object, got string"}}));
  // A limit of 1.0 counts as 1 and keeps only the newest entry, the project.
  EXPECT_EQ(toolObject(client.call("quorlin_get_recent", {{"limit", 1.0}}))["recents"], Json::array({expected[0]}));

  EXPECT_EQ(toolObject(client.call("quorlin_get_user", Json::object())),
            (Json{{"sub", kUser}, {"email", "user@example.com"}, {"name", "Test User"}, {"mcp_access", true}}));
  // The context holds one entry per app, the newest of each.
  EXPECT_EQ(toolObject(client.call("quorlin_get_context", Json::object())),
            (Json{{"lumtara", {{"entityId", kProject}, {"openedAt", "2025-03-05T00:00:00Z"}}},
                  {"gravellion", {{"entityId", "sheet-9"}, {"openedAt", "2025-03-04T05:06:07Z"}}}}));

  Json sheets = toolObject(client.call("gravellion_list_sheets", Json::object()))["sheets"];
  bool listed = false;
  // Other sheets may be listed too; it is enough that sheet-9 appears with its name given as its
  // title.
  for (const auto& sheet : sheets)
    listed |= sheet.value("id", "") == "sheet-9" && sheet.value("title", "") == "Camping";
  EXPECT_TRUE(listed) << sheets;
}

TEST_F(RecentsProcessTest, AFailedSheetsListLogsOneLineAndTheProjectsAreStillPulled) {
  storeMCPAccess(home, kUser);
  // The fake answers every request on the sheets path with 500, so only the projects pull can
  // succeed.
  fake.control("fail", {{"path", "/api/user/sheets"}, {"status", 500}, {"count", -1}});
  start();
  ASSERT_TRUE(home.waitForLog("RecentsSyncFetcher: gravellion pull failed ")) << home.root();
  // Both requests still reach the fake: the failed sheets pull does not hold back the projects
  // pull.
  ASSERT_TRUE(quorlin::testing::eventually([&] { return listRequests().size() >= 2; })) << home.root();
  ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ")) << home.root();
  LauncherClient client(home);
  ASSERT_FALSE(client.request("initialize", {{"protocolVersion", "2025-06-18"}}).is_null());
  Json recents;
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    recents = toolObject(client.call("quorlin_get_recent", Json::object()))["recents"];
    return recents.size() == 1;
  })) << recents;
  EXPECT_EQ(recents[0]["app"], "lumtara");
  // The failure is logged once over the whole run, and the projects pull logs no failure at all.
  EXPECT_EQ(home.countInLog("RecentsSyncFetcher: gravellion pull failed "), 1u);
  EXPECT_EQ(home.countInLog("RecentsSyncFetcher: lumtara pull failed "), 0u);
}

TEST_F(RecentsProcessTest, WithAnUnusableStoreTheAgentRunsOnAFallbackDatabaseAndPullsNothing) {
  // A file where the application group's container should be: the shared database cannot open.
  std::filesystem::create_directories(home.dataHome() / "quorlin");
  { std::ofstream(home.container()) << "not a folder"; }
  start();
  ASSERT_TRUE(home.waitForLog("agent store open failed: ")) << home.root();
  // The fallback counts as found when any entry in the test's TMPDIR has a name starting with
  // quorlin-fallback-.
  bool fallback = quorlin::testing::eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(temporary()))
      if (entry.path().filename().string().starts_with("quorlin-fallback-")) return true;
    return false;
  });
  EXPECT_TRUE(fallback) << temporary();
  // The agent is still running 200 ms later: a store that fails to open does not end the process.
  EXPECT_FALSE(agent->waitForExit(std::chrono::milliseconds(200)).has_value());
  // With the store unusable, no list request reached the fake.
  EXPECT_TRUE(listRequests().empty());
}

}  // namespace
