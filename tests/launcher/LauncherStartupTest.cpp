#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;

const std::string kAppGroupUnavailable = "launcher: App Group unavailable\n";

std::string socketMissing(const std::filesystem::path& dataHome) {
  return "launcher: " + (TemporaryHome::containerIn(dataHome) / "mcp.sock").string() +
         " missing \u2014 the QuorlinAgent menubar app must be running with MCP access enabled.\n";
}

struct StartupCase {
  const char* name;
  // Prepares the folders and returns the launcher's environment.
  std::function<std::vector<std::string>(const TemporaryHome&)> prepare;
  int exitCode;
  std::function<std::string(const TemporaryHome&)> error;
};

const StartupCase kStartupCases[] = {
    {"ContainerMissingUnderDataHome", [](const TemporaryHome& h) { return h.childEnvironment(); }, 10,
     [](const TemporaryHome&) { return kAppGroupUnavailable; }},
    {"ContainerMissingUnderHome",
     [](const TemporaryHome& h) { return std::vector<std::string>{"HOME=" + h.home().string()}; }, 10,
     [](const TemporaryHome&) { return kAppGroupUnavailable; }},
    {"ContainerIsALinkToAnotherFolder",
     [](const TemporaryHome& h) {
       // Another folder with a socket file in it; the agent would not use a linked container.
       TemporaryHome::makeContainerIn(h.root() / "elsewhere");
       std::ofstream(TemporaryHome::containerIn(h.root() / "elsewhere") / "mcp.sock") << "";
       std::filesystem::create_directories(h.dataHome() / "quorlin");
       std::filesystem::create_directory_symlink(TemporaryHome::containerIn(h.root() / "elsewhere"), h.container());
       return h.childEnvironment();
     },
     10, [](const TemporaryHome&) { return kAppGroupUnavailable; }},
    {"SocketMissingUnderDataHome",
     [](const TemporaryHome& h) {
       h.makeContainer();
       return h.childEnvironment();
     },
     11, [](const TemporaryHome& h) { return socketMissing(h.dataHome()); }},
    {"SocketMissingUnderHome",
     [](const TemporaryHome& h) {
       TemporaryHome::makeContainerIn(h.home() / ".local/share");
       return std::vector<std::string>{"HOME=" + h.home().string()};
     },
     11, [](const TemporaryHome& h) { return socketMissing(h.home() / ".local/share"); }},
    {"RelativeDataHomeIsIgnored",
     [](const TemporaryHome& h) {
       TemporaryHome::makeContainerIn(h.home() / ".local/share");
       return std::vector<std::string>{"HOME=" + h.home().string(), "XDG_DATA_HOME=data"};
     },
     11, [](const TemporaryHome& h) { return socketMissing(h.home() / ".local/share"); }},
    {"SocketPathIsOneLineWithItsControlCharactersEscaped",
     [](const TemporaryHome& h) {
       TemporaryHome::makeContainerIn(h.root() / "data\nlauncher: connected (gen 1)\r");
       return std::vector<std::string>{"HOME=" + h.home().string(),
                                       "XDG_DATA_HOME=" + (h.root() / "data\nlauncher: connected (gen 1)\r").string()};
     },
     11, [](const TemporaryHome& h) { return socketMissing(h.root() / "data\\nlauncher: connected (gen 1)\\r"); }},
};

void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class LauncherStartup : public ::testing::TestWithParam<StartupCase> {
 protected:
  TemporaryHome home;
};

TEST_P(LauncherStartup, ExitsWithItsCodeAndMessage) {
  const auto& c = GetParam();
  LauncherProcess launcher({c.prepare(home)});
  EXPECT_EQ(launcher.waitForExit(), c.exitCode);
  EXPECT_EQ(launcher.errorText(), c.error(home));
  EXPECT_EQ(launcher.read(1), "");
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherStartup, ::testing::ValuesIn(kStartupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An agent that ended without removing its socket leaves a file that refuses connections; the
// launcher keeps trying, takes nothing from its input meanwhile, and says once that nobody answers.
class LauncherBeforeTheAgentListens : public ::testing::Test {
 protected:
  void SetUp() override {
    home.makeContainer();
    listener.emplace(home.socketPath(), /*listening=*/false);
    launcher.emplace(LauncherProcess::Options{home.childEnvironment()});
  }

  std::string notAnswering() const {
    return "launcher: " + home.socketPath().string() + " is not answering \u2014 still trying\u2026\n";
  }

  // The line comes after a few refused attempts; more refused attempts follow in the next stretch
  // of time and add no line, and a launcher that gave up would have exited.
  void expectStillWaiting() {
    ASSERT_TRUE(launcher->waitForError(notAnswering()));
    EXPECT_EQ(launcher->waitForExit(std::chrono::milliseconds(700)), std::nullopt);
    EXPECT_EQ(launcher->errorText(), notAnswering());
  }

  TemporaryHome home;
  std::optional<UnixListener> listener;
  std::optional<LauncherProcess> launcher;
};

TEST_F(LauncherBeforeTheAgentListens, InputIsRelayedOnceTheAgentListens) {
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n";
  ASSERT_TRUE(launcher->write(request));
  expectStillWaiting();

  listener->listen();
  auto connection = listener->accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->read(request.size()), request);
  ASSERT_TRUE(connection->write("{\"id\":1}\n"));
  EXPECT_EQ(launcher->read(9), "{\"id\":1}\n");
  EXPECT_EQ(launcher->errorText(), notAnswering() + "launcher: connected (gen 1)\n");
}

// The client gave up on an agent that never answered: the launcher leaves with it.
TEST_F(LauncherBeforeTheAgentListens, EmptyInputEndsItAtOnce) {
  expectStillWaiting();
  launcher->closeInput();
  EXPECT_EQ(launcher->waitForExit(), 0);
  EXPECT_EQ(launcher->errorText(), notAnswering());
}

}  // namespace
}  // namespace quorlin::launcher_test
