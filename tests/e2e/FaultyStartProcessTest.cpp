#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "e2e/AgentHarness.h"
#include "support/Eventually.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using quorlin::testing::eventually;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kUser = "auth0|faulty-start";
constexpr const char* kSecret = "0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr const char* kServing = "QuorlinAgent: MCP on ";
constexpr const char* kNotServed = "QuorlinAgent: MCP is not served, the database cannot be used: ";

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A database made elsewhere, open to others (0644), and a link to it, symbolic or hard, where the
// agent's database goes: the agent must refuse it and leave its mode as it is.
void linkToADatabaseElsewhere(const TestHome& h, bool hard) {
  auto elsewhere = h.root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  { quorlin::store::AgentStore made(elsewhere, quorlin::app::agentMigrations()); }
  std::filesystem::permissions(elsewhere / "Quorlin.sqlite", std::filesystem::perms(0644));
  h.makeContainer();
  if (hard) std::filesystem::create_hard_link(elsewhere / "Quorlin.sqlite", h.container() / "Quorlin.sqlite");
  else std::filesystem::create_symlink(elsewhere / "Quorlin.sqlite", h.container() / "Quorlin.sqlite");
}

// The container as the agent makes it, and a database of this agent's in it.
void makeDatabase(const TestHome& home) {
  home.makeContainer();
  quorlin::store::AgentStore made(home.container(), quorlin::app::agentMigrations(),
                                  quorlin::app::agentSchemaVersion());
}

struct FaultyStartProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();

  std::string output() const { return fileText(home.root() / "agent.out"); }
  std::size_t countInOutput(const std::string& text) const {
    std::size_t count = 0;
    auto printed = output();
    for (auto at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) ++count;
    return count;
  }
};

// A database that cannot be opened leaves the agent up but serving nothing: what it prints, logs
// and shows must say so and why, and that the file was not touched; never that it serves.
TEST_F(FaultyStartProcessTest, ADatabaseThatCannotBeOpenedIsToldWithItsCauseAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const TestHome&)> spoil;
    std::string cause;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"truncated",
       [](const TestHome& h) {
         makeDatabase(h);
         std::filesystem::resize_file(h.container() / "Quorlin.sqlite", 4096 + 1000);
       },
       "cannot be opened: database disk image is malformed. The file was left unchanged."},
      {"not a database",
       [](const TestHome& h) {
         h.makeContainer();
         std::ofstream(h.container() / "Quorlin.sqlite") << std::string(8192, 'x');
       },
       "cannot be opened: file is not a database. The file was left unchanged."},
      {"written by a newer agent",
       [](const TestHome& h) {
         h.makeContainer();
         auto own = quorlin::app::agentSchemaVersion();
         quorlin::store::AgentStore newer(h.container(), quorlin::app::agentMigrations(),
                                          quorlin::store::SchemaVersion{own.version + 1, own.version + 1});
       },
       "was written by a newer agent"},
      {"a symbolic link to a database elsewhere", [](const TestHome& h) { linkToADatabaseElsewhere(h, false); },
       "cannot be opened: it is a symbolic link, not a regular file. The file was left unchanged."},
      {"a hard link to a database elsewhere", [](const TestHome& h) { linkToADatabaseElsewhere(h, true); },
       "cannot be opened: it has 2 hard links, not a file of its own. The file was left unchanged."},
      {"a file where the container should be",
       [](const TestHome& h) {
         std::filesystem::create_directories(h.dataHome() / "quorlin");
         std::filesystem::permissions(h.dataHome() / "quorlin", std::filesystem::perms::owner_all);
         std::ofstream(h.container()) << "not a folder";
       },
       "App Group container unavailable for group.com.quorlin.shared: " + home.container().string() +
           " is not a folder. The database was left as it was."},
      // Running as root, a folder of another user is what stands in for one this user cannot write.
      {"a container of another user",
       [](const TestHome& h) {
         makeDatabase(h);
         if (::chown(h.container().c_str(), 65534, 65534) != 0) FAIL() << "chown: " << std::strerror(errno);
       },
       "App Group container unavailable for group.com.quorlin.shared: " + home.container().string() +
           " belongs to another user (uid 65534). The database was left as it was.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    TestHome spoiled;
    // Each case's home has its own paths; the texts above name the shared home's container.
    std::string cause = c.cause;
    for (auto at = cause.find(home.container().string()); at != std::string::npos;
         at = cause.find(home.container().string()))
      cause.replace(at, home.container().string().size(), spoiled.container().string());
    c.spoil(spoiled);
    auto database = spoiled.container() / "Quorlin.sqlite";
    const auto before = fileText(database);

    auto agent = startAgent(spoiled, &fake, port);
    ASSERT_TRUE(spoiled.waitForLog("agent store open failed: ")) << spoiled.root();
    auto printed = [&] { return fileText(spoiled.root() / "agent.out"); };
    ASSERT_TRUE(eventually([&] { return printed().find(kNotServed) != std::string::npos; })) << printed();
    EXPECT_NE(printed().find(cause), std::string::npos) << printed();
    EXPECT_EQ(printed().find(kServing), std::string::npos) << printed();
    std::string logged;
    for (const auto& message : spoiled.logMessages())
      if (message.rfind("agent store open failed: ", 0) == 0) logged = message;
    EXPECT_NE(logged.find(cause), std::string::npos) << logged;
    EXPECT_FALSE(isListening(port));
    EXPECT_FALSE(agent->waitForExit(std::chrono::milliseconds(100)).has_value()) << "the agent stays up";
    agent.reset();
    EXPECT_EQ(fileText(database), before);
    // Nothing outside the container changes mode: a linked file stays as open as it was.
    if (auto elsewhere = spoiled.root() / "elsewhere" / "Quorlin.sqlite"; std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(modeOf(elsewhere), 0644u);
    }
  }
}

// Where MCP is served is said once the HTTP listener has the port, not before.
TEST_F(FaultyStartProcessTest, TheServingLineWaitsForThePort) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog("mcp: HTTP start failed: ")) << home.root();
  ASSERT_TRUE(eventually([&] { return output().find(" is taken by another program") != std::string::npos; }));
  EXPECT_EQ(countInOutput(kServing), 0u) << output();

  ::close(holder);
  ASSERT_TRUE(home.waitForLog("mcp: HTTP listening on 127.0.0.1:" + std::to_string(port))) << home.root();
  EXPECT_EQ(countInOutput(kServing), 1u) << output();
}

// A runtime folder the agent cannot use (another user's after `su`, or not a folder) is not
// "another agent": the start fails, naming the folder and why, and nothing serves.
TEST_F(FaultyStartProcessTest, AnUnusableRuntimeFolderFailsTheStartNamingItAndWhy) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    std::string reason;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"not a folder", [](const std::filesystem::path& folder) { std::ofstream(folder) << "x"; }, " is not a folder"},
      {"another user's",
       [](const std::filesystem::path& folder) {
         std::filesystem::create_directories(folder);
         if (::chown(folder.c_str(), 65534, 65534) != 0) FAIL() << "chown: " << std::strerror(errno);
       },
       " belongs to another user (uid 65534)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    TestHome spoiled;
    auto folder = spoiled.runtimeDir() / "quorlin";
    c.spoil(folder);
    auto agent = startAgent(spoiled, &fake, port);
    EXPECT_EQ(agent->waitForExit(), 1);
    auto printed = fileText(spoiled.root() / "agent.out");
    EXPECT_NE(printed.find("QuorlinAgent: cannot start: the single-instance lock in " + folder.string() +
                           " cannot be taken: " + folder.string() + c.reason),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("another agent"), std::string::npos) << printed;
    EXPECT_FALSE(isListening(port));
    EXPECT_FALSE(std::filesystem::exists(spoiled.container() / "Quorlin.sqlite"));
  }
}

// A runtime folder whose name holds a line break is named escaped, as the log names it: the
// refusal stays one line and the name cannot begin a line of its own.
TEST_F(FaultyStartProcessTest, AnUnusableRuntimeFolderIsNamedOnOneLineEscaped) {
  const auto runtime = home.root() / "run\nQuorlinAgent: forged";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::ofstream(runtime / "quorlin") << "x";
  home.setEnvironment("XDG_RUNTIME_DIR", runtime.string());
  auto agent = startAgent(home, &fake, port);
  EXPECT_EQ(agent->waitForExit(), 1);
  const auto escaped = (home.root() / "run\\nQuorlinAgent: forged" / "quorlin").string();
  const std::string said = "QuorlinAgent: cannot start: the single-instance lock in " + escaped +
                           " cannot be taken: " + escaped + " is not a folder";
  EXPECT_NE(output().find(said + "\n"), std::string::npos) << output();
  EXPECT_EQ(output().find("\nQuorlinAgent: forged"), std::string::npos) << output();
  EXPECT_EQ(home.countInLog(said), 1u);
}

// One HOME reached with two runtime folders runs one agent: the second start finds the first
// by the container, and the first keeps its socket.
TEST_F(FaultyStartProcessTest, TwoRuntimeFoldersOnOneHomeRunOneAgent) {
  signInWithStoredAccess(fake, home, kUser);
  auto first = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForSurface(1)) << home.root();

  home.setEnvironment("XDG_RUNTIME_DIR", (home.root() / "other-run").string());
  std::filesystem::create_directories(home.root() / "other-run");
  std::filesystem::permissions(home.root() / "other-run", std::filesystem::perms::owner_all);
  auto second = startAgent(home, &fake, port);
  EXPECT_EQ(second->waitForExit(), 0);
  EXPECT_EQ(countInOutput("QuorlinAgent: another agent is already running for this user"), 1u) << output();
  EXPECT_EQ(home.countInLog("agent store opened OK"), 1u);

  EXPECT_FALSE(first->waitForExit(std::chrono::milliseconds(10)).has_value());
  auto client = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client && client->sendLine(kToolsList));
  EXPECT_TRUE(client->readLine().has_value());
}

// Secret-store refusals and loose folders are told once in the log (the MCP status shows them
// too): a bearer secret others could read refuses every HTTP client, and says so once.
TEST_F(FaultyStartProcessTest, ALooseSecretsFolderIsClosedAndAnOpenSecretIsRefusedWithOneLogLine) {
  storeBearerSecret(home, kSecret);
  ASSERT_EQ(::chmod((home.secretsRoot() / "com.quorlin.agent.mcp" / "bearer-token").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(home.secretsRoot().c_str(), 0777), 0);
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog("mcp: HTTP listening on ")) << home.root();

  for (int request = 0; request < 3; ++request) EXPECT_EQ(postRPC(port, kSecret, kToolsList).status, 401);
  EXPECT_EQ(home.countInLog("secret store: cannot read com.quorlin.agent.mcp/bearer-token: the secret "
                            "com.quorlin.agent.mcp/bearer-token (" +
                            (home.secretsRoot() / "com.quorlin.agent.mcp" / "bearer-token").string() +
                            ") is open to other users (mode 0644)"),
            1u);
  EXPECT_EQ(modeOf(home.secretsRoot()), 0700u);
  EXPECT_EQ(home.countInLog("secret store: the secrets folder " + home.secretsRoot().string() +
                            " was open to other users (mode 0777); it is closed to them now (0700)"),
            1u);
}

}  // namespace
