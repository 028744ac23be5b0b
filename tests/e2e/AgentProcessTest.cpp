/*
 * Runs the built agent as a child process against fake services in a temporary home, and checks
 * from outside what it logs, prints, listens on and stores. Each test gets a fresh TestHome, a
 * FakeServices tied to it and a free loopback port. Tests steer the agent through the fake's
 * controls, sign-in announcements and stored preferences, then read the log through TestHome and
 * probe HTTP and the Unix socket. surfaceLines cuts the log down to store and MCP bring-up lines,
 * so whole sequences can be compared exactly. Waits poll against a deadline, so a slow machine
 * delays a test rather than failing it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using quorlin::testing::UnixLineClient;

namespace {

// The subject passed both to signIn and to the fake's mcp-access control, so each grant or refusal
// concerns the account the agent holds.
constexpr const char* kUser = "auth0|e2e-user";
// The bearer stored before start: with it a request passes authorization, so a 503 rather than a
// 401 shows that the MCP gate refused, not the secret.
constexpr const char* kSecret = "5f12a9ca18d0dde503ccda4020a6a1747e6851c9a659148e29532feaf76a7cfb";
// Logged at each take-down and at a start without access; tests count it, so the first withdrawal
// after a start without access is the second occurrence.
constexpr const char* kDenied = "mcp: gate denied — rpc surface off, render service still up";
// Sent over both HTTP and the socket, so the two tool arrays can be compared for equality.
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

// The id is a string here: toolCall("list", "gravellion_list_sheets", {}) gives a tools/call with
// id "list" and empty arguments.
std::string toolCall(const std::string& id, const std::string& name, const Json& arguments) {
  return Json{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}}
      .dump();
}

// The handler's object inside a successful tool result.
Json toolObject(const std::string& reply) {
  // at() throws on a missing key, so a reply without a result fails the test instead of reading
  // null.
  Json result = Json::parse(reply).at("result");
  // Non-fatal, so the content is still parsed and the caller's check reports what came back.
  EXPECT_EQ(result.at("isError"), false) << reply;
  // The handler's object arrives as JSON text in the first content item, hence a second parse.
  return Json::parse(result.at("content").at(0).at("text").get<std::string>());
}

// Empty when the file is missing or has no first line.
std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The condition is checked at least once, even with zero patience; between checks it sleeps 20 ms.
bool waitUntil(const std::function<bool()>& condition, Patience patience = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The start-up and bring-up lines, in order, without the other services' chatter.
std::vector<std::string> surfaceLines(const TestHome& home) {
  std::vector<std::string> lines;
  // rfind(x, 0) == 0 is a prefix test: "mcp: UDS listening at ..." is kept, while "mcp: profile
  // sync — mcpAccess=false" is dropped as sync chatter.
  for (const auto& message : home.logMessages()) {
    // A port that another program held for a moment is tried again; only the outcome counts here.
    bool surface = message.rfind("agent store", 0) == 0 ||
                   (message.rfind("mcp: ", 0) == 0 && message.rfind("mcp: profile sync", 0) != 0 &&
                    message.rfind("mcp: HTTP start failed", 0) != 0);
    if (surface) lines.push_back(message);
  }
  return lines;
}

// home is declared before fake, which is built from it; members are destroyed in reverse order, so
// the fake ends before the home.
struct AgentProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();

  // Counting this line shows how many times HTTP has come up: once at start and once more after
  // each grant or withdrawal.
  std::string httpLine() const { return "mcp: HTTP listening on 127.0.0.1:" + std::to_string(port); }
  std::string udsLine() const { return "mcp: UDS listening at " + home.socketPath().string(); }

  // Tells the agent of a sign-in change and waits for the profile sync it causes. The agent
  // hears of sign-in changes once its profile sync has started, shortly after the bring-up.
  void signInChangedElsewhere() {
    // The count is taken before each announcement, so a sync logged earlier cannot satisfy the
    // wait. An announcement sent before the profile sync has started goes unheard, so it is
    // repeated every 3 s until the deadline.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t syncs = home.countInLog("mcp: profile sync");
      announceSignInChange(home);
      if (home.waitForLog("mcp: profile sync", std::chrono::seconds(3), syncs + 1)) return;
    }
    FAIL() << "the agent never synced the profile";
  }
};

TEST_F(AgentProcessTest, StartsWithoutAccountAndRefusesRPC) {
  storeBearerSecret(home, kSecret);
  auto agent = startAgent(home, &fake, port);
  // The whole sequence is compared only after the last expected line has appeared.
  ASSERT_TRUE(home.waitForLog(httpLine())) << home.root();
  EXPECT_EQ(surfaceLines(home), (std::vector<std::string>{"agent store opened OK", kDenied, httpLine()}));
  EXPECT_TRUE(home.waitForLog("GravellionPusher: push loop started (every 60s)"));

  // Started from the build tree: it says where it serves, and nothing starts it at login.
  EXPECT_EQ(firstLine(home.root() / "agent.out"),
            "QuorlinAgent: MCP on " + home.socketPath().string() + " and http://127.0.0.1:" + std::to_string(port) +
                "/rpc while signed in with MCP access; connect a client by running " QUORLIN_BINARY_DIR
                "/quorlin-mcp-launcher");
  // Started from the build tree, the agent writes no autostart entry and logs why, exactly once.
  EXPECT_FALSE(std::filesystem::exists(home.configHome() / "autostart" / "QuorlinAgent.desktop"));
  EXPECT_EQ(home.countInLog("[AppDelegate] no login item: the agent is neither installed nor bundled"), 1u);

  // 401 for a missing or wrong bearer, but 503 for the right one: authorization is decided before
  // the gate.
  EXPECT_EQ(postRPC(port, "", kToolsList).status, 401);
  EXPECT_EQ(postRPC(port, "not-the-secret", kToolsList).status, 401);
  auto refused = postRPC(port, kSecret, kToolsList);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "mcp access disabled");
  // With the gate closed, no socket is created at all.
  EXPECT_FALSE(std::filesystem::exists(home.socketPath()));
}

TEST_F(AgentProcessTest, AccessGrantedDeniedAndGrantedAgain) {
  // The refusal is set before sign-in, so the first profile sync, made at once on start, reads
  // false.
  fake.control("mcp-access", {{"granted", false}, {"sub", kUser}});
  fake.signIn(home, kUser);
  storeBearerSecret(home, kSecret);
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(httpLine()));
  // No flag stored yet: the surface starts without JSON-RPC, and the profile, asked at once,
  // says no.
  ASSERT_TRUE(home.waitForLog("mcp: profile sync — mcpAccess=false")) << home.root();
  EXPECT_EQ(postRPC(port, kSecret, kToolsList).status, 503);

  fake.control("mcp-access", {{"granted", true}, {"sub", kUser}});
  signInChangedElsewhere();
  ASSERT_TRUE(home.waitForLog(udsLine())) << home.root();
  // The grant restarts HTTP, so its listening line appears a second time, right after the UDS
  // line.
  ASSERT_TRUE(home.waitForLog(httpLine(), kPatience, 2));
  auto lines = surfaceLines(home);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), (std::vector<std::string>{udsLine(), httpLine()}));
  EXPECT_TRUE(std::filesystem::is_socket(home.socketPath()));

  // The socket, through the launcher and directly.
  Json tools = toolsThroughLauncher(home);
  ASSERT_TRUE(tools.is_array()) << tools;
  EXPECT_FALSE(tools.empty());
  auto client = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client.has_value());
  // A sheet created over the socket and then listed over HTTP shows that both surfaces share one
  // store.
  ASSERT_TRUE(
      client->sendLine(toolCall("create", "gravellion_create_sheet", {{"title", "Packing"}, {"sheetId", "s-1"}})));
  auto created = client->readLine();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(toolObject(*created)["sheet"]["title"], "Packing");

  // HTTP with the bearer secret sees the same store.
  auto listed = postRPC(port, kSecret, kToolsList);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Json::parse(listed.body)["result"]["tools"], tools);
  auto sheets = postRPC(port, kSecret, toolCall("list", "gravellion_list_sheets", Json::object()));
  ASSERT_EQ(sheets.status, 200);
  Json sheetList = toolObject(sheets.body)["sheets"];
  ASSERT_EQ(sheetList.size(), 1u) << sheets.body;
  EXPECT_EQ(sheetList[0]["id"], "s-1");
  // A wrong bearer stays refused while access is granted.
  EXPECT_EQ(postRPC(port, "not-the-secret", kToolsList).status, 401);

  // The web service withdraws access: the surface goes down, its connections with it.
  fake.control("mcp-access", {{"granted", false}, {"sub", kUser}});
  signInChangedElsewhere();
  // A second denied line and a third HTTP start: the withdrawal brings HTTP back without JSON-RPC,
  // and the open socket connection is closed.
  ASSERT_TRUE(home.waitForLog(kDenied, kPatience, 2));
  EXPECT_TRUE(client->closedWithin(kPatience));
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(home.socketPath()); }));
  ASSERT_TRUE(home.waitForLog(httpLine(), kPatience, 3));
  EXPECT_EQ(postRPC(port, kSecret, kToolsList).status, 503);

  // And grants it again: everything comes back.
  fake.control("mcp-access", {{"granted", true}, {"sub", kUser}});
  signInChangedElsewhere();
  // The second grant adds the second UDS line and the fourth HTTP start.
  ASSERT_TRUE(home.waitForLog(udsLine(), kPatience, 2));
  ASSERT_TRUE(home.waitForLog(httpLine(), kPatience, 4));
  auto again = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(again && again->sendLine(kToolsList));
  auto reply = again->readLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Json::parse(*reply)["result"]["tools"], tools);
  EXPECT_EQ(postRPC(port, kSecret, kToolsList).status, 200);
}

// Each case spoils a fresh home of its own but reuses the fixture's fake and port.
TEST_F(AgentProcessTest, StoreThatCannotBeOpenedServesNothing) {
  struct Case {
    const char* name;
    std::function<void(const TestHome&)> spoil;
  };
  const Case cases[] = {
      {"no application-group container",
       [](const TestHome& h) { std::ofstream(h.dataHome() / "quorlin") << "a file where the folder should be"; }},
      {"database file unusable",
       [](const TestHome& h) {
         // A directory where the database file belongs; the folders get owner-only permissions, so
         // only the database path can fail.
         std::filesystem::create_directories(h.container() / "Quorlin.sqlite");
         std::filesystem::permissions(h.dataHome() / "quorlin", std::filesystem::perms::owner_all);
         std::filesystem::permissions(h.container(), std::filesystem::perms::owner_all);
       }},
  };
  for (const auto& c : cases) {
    TestHome spoiled;
    c.spoil(spoiled);
    auto agent = startAgent(spoiled, &fake, port);
    ASSERT_TRUE(spoiled.waitForLog("agent store open failed: ")) << c.name << " " << spoiled.root();
    auto lines = surfaceLines(spoiled);
    // The failure is the only surface line, and it carries a reason after its prefix.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_GT(lines[0].size(), std::string("agent store open failed: ").size()) << c.name;
    EXPECT_FALSE(isListening(port)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(spoiled.socketPath())) << c.name;
    // No listener, no socket and no push loop come up without a store.
    EXPECT_EQ(spoiled.countInLog("GravellionPusher:"), 0u) << c.name;
    // The login item's step does not depend on the database (from the build tree it writes none).
    EXPECT_EQ(spoiled.countInLog("[AppDelegate] no login item: "), 1u) << c.name;
    // waitForExit returns no status within 200 ms, so the agent keeps running without its store.
    EXPECT_FALSE(agent->waitForExit(std::chrono::milliseconds(200)).has_value()) << c.name << ": the agent stays up";
  }
}

TEST_F(AgentProcessTest, ADatabaseOnlyANewerAgentMayWriteIsReportedAndLeftAsItWas) {
  using quorlin::store::SchemaVersion;
  // The schema version this build writes, used to mark a file as newer than it.
  const SchemaVersion own = quorlin::app::agentSchemaVersion();
  std::filesystem::create_directories(home.container());
  std::filesystem::permissions(home.dataHome() / "quorlin", std::filesystem::perms::owner_all);
  std::filesystem::permissions(home.container(), std::filesystem::perms::owner_all);
  const auto file = home.container() / "Quorlin.sqlite";
  {
    // The braces close the store before the agent starts, so the bytes below capture the whole
    // file. If own.version is 3, the expected message names 4 twice and 3 once.
    quorlin::store::AgentStore newer(home.container(), quorlin::app::agentMigrations(),
                                     {{own.version + 1, own.version + 1}});
  }
  auto bytes = [&file] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = bytes();

  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog("agent store open failed: ")) << home.root();
  const std::string newer = std::to_string(own.version + 1);
  EXPECT_EQ(surfaceLines(home),
            std::vector<std::string>{
                "agent store open failed: " + file.string() + " was written by a newer agent: its schema version " +
                newer + " may be written only by agents of schema version " + newer +
                " or later, and this agent's is " + std::to_string(own.version) + ". The file was left unchanged."});
  EXPECT_FALSE(isListening(port));
  // The agent is ended before the second read, so anything it wrote while stopping would show in
  // the comparison.
  agent.reset();
  EXPECT_EQ(bytes(), before);
}

TEST_F(AgentProcessTest, ABundledAgentStartsAtLoginAndAFailureToSaySoIsPrinted) {
  auto bundle = home.root() / "Applications" / "QuorlinAgent.app";
  std::filesystem::create_directories(bundle.parent_path());
  const std::string makeBundle = QUORLIN_SOURCE_DIR "/scripts/make-bundle";
  auto made = quorlin::platform::runProcess(
      {makeBundle, QUORLIN_BINARY_DIR, bundle.string(), "1", "1.0", fake.base() + "/appcast/agent.xml"}, kPatience);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto program = bundle / "Contents" / "MacOS" / "QuorlinAgent";
  // Starts the program inside the bundle, not the build-tree binary, with the harness environment
  // and the same output file.
  auto startBundled = [&] {
    ChildProcess::Options options;
    options.argv = {program.string()};
    options.environment = agentEnvironment(home, &fake, port);
    options.outputFile = home.root() / "agent.out";
    return std::make_unique<ChildProcess>(std::move(options));
  };

  auto agent = startBundled();
  ASSERT_TRUE(home.waitForLog(httpLine())) << home.root();
  std::ifstream entry(home.configHome() / "autostart" / "QuorlinAgent.desktop");
  std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  // The autostart entry's Exec line holds the bundle program's path in quotes.
  EXPECT_NE(text.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << text;
  agent.reset();

  std::filesystem::remove_all(home.configHome() / "autostart");
  // A file where the autostart folder should be makes login-item registration fail.
  std::ofstream(home.configHome() / "autostart") << "a file where the folder should be";
  // The count taken before the restart tells the new start's listening line apart from the first
  // one.
  std::size_t listened = home.countInLog(httpLine());
  agent = startBundled();
  ASSERT_TRUE(home.waitForLog(httpLine(), kPatience, listened + 1));
  std::ifstream output(home.root() / "agent.out");
  std::string printed((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
  EXPECT_NE(printed.find("\n[AppDelegate] Login Item registration failed: "), std::string::npos) << printed;
  // The failure goes to the output only; the log holds no Login Item line.
  EXPECT_EQ(home.countInLog("[AppDelegate] Login Item"), 0u) << "printed, not logged";
  agent.reset();

  // The failure names a folder under the config folder, whose name may hold a line break: the
  // printed failure stays one line, and no part of the name passes for a line of the agent's own.
  const std::string forged = "QuorlinAgent: MCP is not served";
  // A config folder whose name holds a line break followed by text that looks like a line of the
  // agent's own.
  auto crafted = home.root() / ("config\n" + forged);
  std::filesystem::create_directories(crafted);
  std::ofstream(crafted / "autostart") << "a file where the folder should be";
  home.setEnvironment("XDG_CONFIG_HOME", crafted.string());
  agent = startBundled();
  ASSERT_TRUE(home.waitForLog(httpLine(), kPatience, listened + 2));
  output = std::ifstream(home.root() / "agent.out");
  printed.assign(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
  // In the printed failure, the break in the name appears as the two characters backslash and n.
  const std::string failure = "\n[AppDelegate] Login Item registration failed: cannot create " +
                              (home.root() / ("config\\n" + forged) / "autostart").string() + ": ";
  EXPECT_NE(printed.find(failure), std::string::npos) << printed;
  EXPECT_EQ(printed.find("\n" + forged), std::string::npos) << printed;
}

TEST_F(AgentProcessTest, SecondAgentHandsItsURLsToTheFirstAndExits) {
  // A user signed in on an earlier run, whose access the profile sync stored then.
  signInWithStoredAccess(fake, home, kUser);

  auto first = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(httpLine())) << home.root();
  EXPECT_EQ(surfaceLines(home), (std::vector<std::string>{"agent store opened OK", udsLine(), httpLine()}));

  // Each later start finds a running agent, hands over any URL it was given, and exits with status
  // 0.
  auto second = startAgent(home, &fake, port, {"--open-url", "quorlin://elsewhere/path?secret=s3cr3t"});
  EXPECT_EQ(second->waitForExit(), 0);
  auto third = startAgent(home, &fake, port, {"--open-url", "quorlin://callback?code=c0de&state=x"});
  EXPECT_EQ(third->waitForExit(), 0);
  auto bare = startAgent(home, &fake, port);
  EXPECT_EQ(bare->waitForExit(), 0);

  // Only scheme and host are logged; the loop below checks that no query value ever reached the
  // log.
  ASSERT_TRUE(home.waitForLog("[AppDelegate] ignored URL quorlin://elsewhere"));
  // No sign-in waits for a callback, so it is ignored too; neither path nor query is logged.
  ASSERT_TRUE(home.waitForLog("[AppDelegate] ignored URL quorlin://callback"));
  for (const auto& message : home.logMessages()) {
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    EXPECT_EQ(message.find("c0de"), std::string::npos) << message;
  }
  // The first agent kept its database, socket and port.
  EXPECT_EQ(home.countInLog("agent store opened OK"), 1u);
  EXPECT_EQ(home.countInLog("mcp: HTTP listening"), 1u);
  // A 10 ms wait that yields no status shows the first agent is still running.
  EXPECT_FALSE(first->waitForExit(std::chrono::milliseconds(10)).has_value());
  auto client = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client && client->sendLine(kToolsList));
  EXPECT_TRUE(client->readLine().has_value());
  EXPECT_TRUE(isListening(port));
}

}  // namespace
