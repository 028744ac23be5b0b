#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "QuorlinAgent/platform/Defaults.h"
#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"
#include "support/Eventually.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;

namespace {

constexpr const char* kUser = "auth0|e2e-stop";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct AgentStopTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();

  void SetUp() override {
    // Signed in on an earlier run with MCP access stored: the surface comes up at start.
    signInWithStoredAccess(fake, home, kUser);
  }

  std::string udsLine() const { return "mcp: UDS listening at " + home.socketPath().string(); }
};

TEST_F(AgentStopTest, SigtermStopsInOrderAndTheLauncherReconnectsToTheNextAgent) {
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  auto launcher = startLauncher(home);
  ASSERT_TRUE(launcher->writeInput(kToolsList + "\n"));
  auto first = launcher->readLine();
  ASSERT_TRUE(first) << readFile(home.root() / "agent.out");
  EXPECT_EQ(Json::parse(*first)["id"], 7);
  // The start-up's URL scheme registration starts xdg-mime. A child being started holds copies of
  // the agent's descriptors until it closes them on its way to exec; were the agent to stop just
  // then, the port and the instance lock could outlive its exit for a moment, and the checks and
  // the next agent below would meet them. So the stop comes once the registration is done.
  awaitSchemeRegistration(home);

  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->waitForExit(), 0) << readFile(home.root() / "agent.out");
  EXPECT_FALSE(std::filesystem::exists(home.socketPath()));
  EXPECT_FALSE(isListening(port)) << port;
  // The last connection to the database closed cleanly: SQLite folds the write-ahead log back
  // into the file and removes it only then.
  EXPECT_FALSE(std::filesystem::exists(home.container() / "Quorlin.sqlite-wal")) << readFile(home.root() / "agent.out");

  auto next = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(udsLine(), kPatience, 2))
      << readFile(home.root() / "agent.out") << readFile(home.logFile());
  ASSERT_TRUE(launcher->writeInput(kToolsList + "\n"));
  auto second = launcher->readLine();
  ASSERT_TRUE(second) << readFile(home.root() / "agent.out");
  EXPECT_FALSE(Json::parse(*second)["result"]["tools"].empty());
}

// A whole life of the agent: it starts, serves, sees its user sign out and stops; the root ends
// with every service it built, so under the sanitizers the leak checker looks at all of it (a
// leak makes the exit status non-zero).
TEST_F(AgentStopTest, AWholeLifeEndsWithTheRootAndEverythingItBuilt) {
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  EXPECT_FALSE(toolsThroughLauncher(home).empty());
  awaitSchemeRegistration(home);

  std::filesystem::remove(home.secretsRoot() / "com.quorlin.auth" / "auth0-tokens");
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    announceSignInChange(home);
    return home.waitForLog("mcp: gate denied", std::chrono::seconds(3));
  })) << home.root();

  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->waitForExit(), 0) << readFile(home.root() / "agent.out");
  EXPECT_EQ(home.countInLog("[AppDelegate] a request cut at the stop still runs"), 0u);
}

// A call its cut does not end (one waiting on the local model, whose wait the cut leaves alone)
// still runs once the agent's services have stopped, on the thread that read it: the process then
// ends without it, with the status of a stop that went well, and nothing of the process is taken
// down under it. The model answers only once the agent has gone, so the call outlives the stop on
// any machine, however fast. The socket goes as at any stop.
TEST_F(AgentStopTest, ACallThatOutlivesTheStopIsLeftRunningAndTheAgentEndsWell) {
  fake.control("ollama/models", {{"models", {{{"name", "llava:7b"}}}},
                                 {"show", {{"llava:7b", {{"capabilities", {"completion", "vision"}}}}}}});
  const Json generate = {{"path", "/api/generate"}};
  Json held = generate;
  held["held"] = true;
  fake.control("ollama/script", held);
  pickLocalVisionModel(home);
  auto agent = startAgent(
      home, &fake, port, {},
      {"QUORLIN_DRAIN_MILLISECONDS=0", "QUORLIN_OLLAMA_PORT=" + std::to_string(fake.state()["ollamaPort"].get<int>())});
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  awaitSchemeRegistration(home);
  const Json diagram = {{"projectId", "P1"}, {"imageBase64", "YWJj"}, {"mimeType", "image/png"}, {"prompt", "walls?"}};
  auto client = quorlin::testing::UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client && client->sendLine(Json{{"jsonrpc", "2.0"},
                                              {"id", 1},
                                              {"method", "tools/call"},
                                              {"params", {{"name", "lumtara_ingest_diagram"}, {"arguments", diagram}}}}
                                             .dump()));
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    Json requests = fake.get("ollama/requests")["requests"];
    for (const auto& request : requests)
      if (request["path"] == "/api/generate") return true;
    return false;
  })) << "the call never reached the model; see "
      << home.root();

  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->waitForExit(), 0) << lastAgentOutput(home);
  fake.control("ollama/release", generate);
  EXPECT_EQ(home.countInLog("mcp: take-down cut 1 request still running on the socket after 0 s"), 1u)
      << readFile(home.logFile());
  EXPECT_EQ(home.countInLog("[AppDelegate] a request cut at the stop still runs; the process ends without it"), 1u)
      << readFile(home.logFile());
  EXPECT_FALSE(std::filesystem::exists(home.socketPath()));
}

// An agent that sees a sign-in change while it stops clears the access flag, and its check of the
// profile is cut by the stop. The agent replacing it, signed in and finding the flag clear or
// another account's, asks the profile at once: the service grants access and the whole surface
// comes up, with no sign-in change told to it and long before its first poll.
TEST_F(AgentStopTest, AReplacingAgentThatFindsTheFlagNotItsAccountsAsksTheProfileAtOnce) {
  constexpr const char* kSecret = "9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d8c";
  struct Case {
    const char* found;
    std::optional<std::string> owner;  // nullopt: the flag is clear
  } cases[] = {{"the flag a stopping agent cleared", std::nullopt},
               {"a flag granted to another account", "auth0|someone-else"}};
  storeBearerSecret(home, kSecret);
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  quorlin::platform::Defaults suite(home.container() / "group.com.quorlin.shared.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    awaitSchemeRegistration(home);
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    ASSERT_EQ(agent->waitForExit(), 0) << lastAgentOutput(home);
    // The flag is written once the agent has gone, as the stop leaves it: an agent still starting
    // reads it too, and would ask the profile itself.
    suite.set("com.quorlin.mcp_access", c.owner.has_value());
    if (c.owner) suite.set("com.quorlin.mcp_access.owner", *c.owner);
    else suite.remove("com.quorlin.mcp_access.owner");
    std::size_t surfaces = home.countInLog(udsLine());
    std::size_t syncs = home.countInLog("mcp: profile sync — mcpAccess=true");
    agent = startAgent(home, &fake, port, {"--replacing", std::to_string(agent->pid())});

    ASSERT_TRUE(home.waitForSurface(surfaces + 1)) << readFile(home.logFile());
    EXPECT_EQ(home.countInLog("mcp: profile sync — mcpAccess=true"), syncs + 1);
    EXPECT_EQ(suite.stringValue("com.quorlin.mcp_access.owner"), kUser);
    auto listed = postRPC(port, kSecret, kToolsList);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_FALSE(Json::parse(listed.body)["result"]["tools"].empty()) << listed.body;
  }
  awaitSchemeRegistration(home);
  agent->terminate();
}

TEST_F(AgentStopTest, SigintStopsTheAgentToo) {
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  ASSERT_EQ(::kill(agent->pid(), SIGINT), 0);
  EXPECT_EQ(agent->waitForExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.socketPath()));
}

// A drain bound the agent does not take is said where the one who set it looks, and the start goes
// on with the default.
TEST_F(AgentStopTest, ADrainBoundOutsideItsRangeIsSaidOnStandardErrorAndInTheLog) {
  const std::string said =
      "QUORLIN_DRAIN_MILLISECONDS is \"600000\", not a whole number of milliseconds from 0 to 30000; the default, "
      "10000, is used";
  home.setEnvironment("QUORLIN_DRAIN_MILLISECONDS", "600000");
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(said)) << readFile(home.logFile());
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  EXPECT_NE(readFile(home.root() / "agent.out").find("QuorlinAgent: " + said + "\n"), std::string::npos)
      << readFile(home.root() / "agent.out");
  awaitSchemeRegistration(home);
  agent->terminate();
}

// Refused values holding line breaks are said on standard error as in the log, escaped: each
// refusal stays one line, and none of its text passes for a line of the agent's own.
TEST_F(AgentStopTest, RefusedValuesWithLineBreaksStayOneEscapedLineEachOnStandardError) {
  struct Case {
    const char* name;
    const char* value;
    std::string said;
  } cases[] = {
      {"QUORLIN_PLAYER_PORT", "1\nQuorlinAgent: forged",
       "QUORLIN_PLAYER_PORT is \"1\\nQuorlinAgent: forged\", not a port number from 1 to 65535; the default, 17801, "
       "is used"},
      {"QUORLIN_OLLAMA_PORT", "2\r\x1b[2K",
       "QUORLIN_OLLAMA_PORT is \"2\\r\\u001b[2K\", not a port number from 1 to 65535; the default, 11434, is used"},
      {"QUORLIN_DRAIN_MILLISECONDS", "3\r\nforged",
       "QUORLIN_DRAIN_MILLISECONDS is \"3\\r\\nforged\", not a whole number of milliseconds from 0 to 30000; the "
       "default, 10000, is used"},
  };
  for (const auto& c : cases) home.setEnvironment(c.name, c.value);
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  const std::string printed = readFile(home.root() / "agent.out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(home.waitForLog(c.said)) << readFile(home.logFile());
    EXPECT_NE(printed.find("QuorlinAgent: " + c.said + "\n"), std::string::npos) << printed;
  }
  // Every line that shows the values' text is one of the refusals, whole.
  std::vector<std::string> forged;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);)
    if (line.find("forged") != std::string::npos) forged.push_back(line);
  EXPECT_EQ(forged, (std::vector<std::string>{"QuorlinAgent: " + cases[0].said, "QuorlinAgent: " + cases[2].said}))
      << printed;
  awaitSchemeRegistration(home);
  agent->terminate();
}

TEST(AgentArguments, HelpGoesToStandardOutputAndUnknownFlagsAreNamed) {
  TestHome home;
  {
    ChildProcess::Options options;
    options.argv = {QUORLIN_BINARY_DIR "/QuorlinAgent", "--help"};
    options.environment = agentEnvironment(home, nullptr, freePort());
    options.pipeStdout = true;
    ChildProcess help(std::move(options));
    std::string out;
    while (auto line = help.readLine()) out += *line + "\n";
    EXPECT_EQ(help.waitForExit(), 0);
    EXPECT_NE(out.find("usage: QuorlinAgent"), std::string::npos) << out;
    // Every variable the configuration reads.
    for (const char* variable :
         {"QUORLIN_HTTP_PORT", "QUORLIN_PLAYER_PORT", "QUORLIN_OLLAMA_PORT", "QUORLIN_IDENTITY_BASE",
          "QUORLIN_GRAVELLION_BASE", "QUORLIN_LUMTARA_BASE", "QUORLIN_OAUTH_CLIENT_ID", "QUORLIN_OAUTH_AUDIENCE",
          "QUORLIN_LOG_FILE", "QUORLIN_SECRET_STORE", "QUORLIN_BROWSER", "QUORLIN_CHROMIUM", "QUORLIN_APPLICATIONS_DIR",
          "QUORLIN_UPDATE_PUBLIC_KEY", "QUORLIN_ADMIN_CLAIM_NAMESPACE", "QUORLIN_ADMIN_EMAILS",
          "QUORLIN_DRAIN_MILLISECONDS"})
      EXPECT_NE(out.find(variable), std::string::npos) << variable;
  }
  struct Case {
    std::vector<std::string> arguments;
    const char* named;
  } cases[] = {
      {{"--frobnicate"}, "unknown argument --frobnicate"},
      // An argument is named escaped, on its one line: it cannot begin a line of its own.
      {{"--frobnicate\nQuorlinAgent: forged"}, "QuorlinAgent: unknown argument --frobnicate\\nQuorlinAgent: forged\n"},
      {{"--open-url"}, "option --open-url needs a URL"},
  };
  for (const auto& c : cases) {
    auto output = home.root() / "arguments.out";
    std::filesystem::remove(output);
    ChildProcess::Options options;
    options.argv = {QUORLIN_BINARY_DIR "/QuorlinAgent"};
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    options.environment = agentEnvironment(home, nullptr, freePort());
    options.outputFile = output;
    ChildProcess agent(std::move(options));
    EXPECT_EQ(agent.waitForExit(), 2) << c.named;
    EXPECT_NE(readFile(output).find(c.named), std::string::npos) << readFile(output);
  }
}

}  // namespace
