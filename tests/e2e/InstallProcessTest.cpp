// `make install` as the build's install rules do it (cmake --install --strip into a prefix), and
// the installed agent started from there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "QuorlinAgent/platform/Process.h"
#include "e2e/AgentHarness.h"

namespace quorlin::e2e {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into one string; a file that cannot be opened gives an empty string, so the
// searches on it below fail instead of throwing.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Installs only the agent component, stripped, into `prefix` through the build's cmake, waiting at
// most kPatience; the tests check the exit code and print out and err when it fails.
platform::ProcessResult install(const fs::path& prefix) {
  return platform::runProcess({QUORLIN_CMAKE_COMMAND, "--install", QUORLIN_BINARY_DIR, "--component", "agent",
                               "--prefix", prefix.string(), "--strip"},
                              kPatience);
}

// Every file under `root`, relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  // A set makes the comparison below independent of directory iteration order and shows any extra
  // file installed.
  std::set<std::string> files;
  // Directories are skipped, so only files count, each named relative to the prefix, such as
  // "bin/QuorlinAgent".
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

TEST(InstallProcessTest, InstallsTheProgramsTheEntryAndTheIconAndTheInstalledAgentStartsAtLogin) {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
  // The space in the prefix makes the entry's Exec line quote the path, which the checks on the
  // Exec lines below expect.
  auto prefix = home.root() / "my prefix";
  auto installed = install(prefix);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

  EXPECT_EQ(filesUnder(prefix),
            (std::set<std::string>{"bin/QuorlinAgent", "bin/quorlin-mcp-launcher",
                                   "share/applications/com.quorlin.agent.desktop",
                                   "share/icons/hicolor/scalable/apps/com.quorlin.agent.svg",
                                   "share/icons/hicolor/scalable/apps/com.quorlin.agent-symbolic.svg",
                                   "share/icons/hicolor/scalable/apps/"
                                   "com.quorlin.agent-update-symbolic.svg"}));
  for (const char* program : {"bin/QuorlinAgent", "bin/quorlin-mcp-launcher"}) {
    // Both installed programs must be executable by this user.
    EXPECT_EQ(::access((prefix / program).c_str(), X_OK), 0) << program;
    // Installed without the debug information the build keeps for developing.
    auto sections = platform::runProcess({"/usr/bin/readelf", "-S", (prefix / program).string()}, kPatience);
    EXPECT_EQ(sections.exitCode, 0) << program;
    // No .debug_info section means --strip removed the debug information.
    EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << program;
  }
  auto agent = prefix / "bin" / "QuorlinAgent";
  auto entry = readText(prefix / "share" / "applications" / "com.quorlin.agent.desktop");
  // rfind at position 0 checks that the entry starts with these lines.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + agent.string() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=com.quorlin.agent\n"), std::string::npos) << entry;
  EXPECT_NE(readText(prefix / "share/icons/hicolor/scalable/apps/com.quorlin.agent.svg").find("<svg"),
            std::string::npos);

  ChildProcess::Options options;
  options.argv = {agent.string()};
  options.environment = agentEnvironment(home, &fake, port);
  options.outputFile = home.root() / "agent.out";
  ChildProcess running(std::move(options));
  // The autostart entry and the output file are read only once the agent logs that it listens on
  // the chosen port.
  ASSERT_TRUE(home.waitForLog("mcp: HTTP listening on 127.0.0.1:" + std::to_string(port))) << home.root();
  auto autostart = readText(home.configHome() / "autostart" / "QuorlinAgent.desktop");
  EXPECT_NE(autostart.find("\nExec=\"" + agent.string() + "\"\n"), std::string::npos) << autostart;
  auto output = readText(home.root() / "agent.out");
  // Only the output's first line is compared: it must name the socket, the HTTP port and the
  // installed launcher's path.
  EXPECT_EQ(output.substr(0, output.find('\n')),
            "QuorlinAgent: MCP on " + home.socketPath().string() + " and http://127.0.0.1:" + std::to_string(port) +
                "/rpc while signed in with MCP access; connect a client by running " + (prefix / "bin").string() +
                "/quorlin-mcp-launcher");
}

TEST(InstallProcessTest, APrefixTheEntryCannotNameIsRefusedWithoutAnEntry) {
  TestHome home;
  // A prefix containing "$HOME" must make the install fail with the install rules' message.
  auto prefix = home.root() / "a$HOME";
  auto installed = install(prefix);
  EXPECT_NE(installed.exitCode, 0);
  EXPECT_NE((installed.out + installed.err).find("make install: the prefix"), std::string::npos)
      << installed.out << installed.err;
  // The prefix directory not existing shows the refusal came before anything was copied.
  EXPECT_FALSE(fs::exists(prefix)) << "nothing is copied";
}

}  // namespace
}  // namespace quorlin::e2e
