#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QuorlinAgent/app/AppDelegate.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/SocketClient.h"
#include "support/TemporaryHome.h"

namespace {

using quorlin::app::AppDelegate;
using Event = std::pair<std::string, bool>;

// The whole root over a private home, its web services pointed at a loopback port nobody
// answers: what it starts and stops, and in which order.
class AppDelegateLifecycleTest : public ::testing::Test {
 protected:
  AppDelegateLifecycleTest() {
    quorlin::platform::MainExecutor::setShared(loop);
    config = quorlin::platform::Config::read();
    config.httpPort = quorlin::testing::freePort();
    config.gravellionBase = "http://127.0.0.1:9";
    config.lumtaraBase = "http://127.0.0.1:9";
    config.identityBase = "http://127.0.0.1:9";
  }

  std::unique_ptr<AppDelegate> make() {
    return std::make_unique<AppDelegate>(
        config, [this](const std::string& service, bool started) { events.emplace_back(service, started); });
  }

  // Runs the start-up and the main-thread jobs it posts until the last service started.
  void startUp(AppDelegate& delegate) {
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(quorlin::testing::eventually([&] {
      loop->drain(std::chrono::milliseconds(20));
      return !events.empty() && events.back() == Event{"updates", true};
    }));
  }

  quorlin::testing::TemporaryHome home;
  std::shared_ptr<quorlin::platform::PlainMainLoop> loop = std::make_shared<quorlin::platform::PlainMainLoop>();
  quorlin::platform::Config::Values config;
  std::vector<Event> events;
};

TEST_F(AppDelegateLifecycleTest, ServicesStartInOrderAndStopInTheReverseOrder) {
  auto delegate = make();
  EXPECT_TRUE(events.empty()) << "building the root starts nothing";
  startUp(*delegate);

  const std::vector<std::string> order{"store",       "Lumtara push", "Gravellion push", "local AI", "loopback edge",
                                       "MCP surface", "profile sync", "recents",         "updates"};
  std::vector<Event> expected;
  expected.reserve(order.size());
  for (const auto& service : order) expected.emplace_back(service, true);
  EXPECT_EQ(events, expected);

  events.clear();
  delegate->stop();
  expected.clear();
  for (auto service = order.rbegin(); service != order.rend(); ++service) expected.emplace_back(*service, false);
  EXPECT_EQ(events, expected);

  events.clear();
  delegate->stop();
  delegate.reset();
  EXPECT_TRUE(events.empty()) << "a second stop, and the end of the root, stop nothing again";
}

// The loopback edge is the root's: built with it, started by the start-up on the configured port
// with the surface's "/rpc" already in place, and let go by its stop.
TEST_F(AppDelegateLifecycleTest, TheRootStartsTheLoopbackEdgeAndItsStopLetsThePortGo) {
  auto delegate = make();
  EXPECT_EQ(delegate->edge().http(), nullptr) << "building the root opens no port";
  startUp(*delegate);
  ASSERT_NE(delegate->edge().http(), nullptr);
  EXPECT_EQ(delegate->edge().http()->localPort(), config.httpPort);
  EXPECT_EQ(delegate->mcp().http(), delegate->edge().http());
  EXPECT_TRUE(quorlin::testing::SocketClient::tcp(config.httpPort).connected());

  delegate->stop();
  EXPECT_EQ(delegate->edge().http(), nullptr);
  EXPECT_TRUE(delegate->requestsEnded(std::chrono::milliseconds{0}));
  quorlin::testing::PortHolder next(config.httpPort);
  EXPECT_EQ(next.port(), config.httpPort);
}

// A port another program holds keeps MCP off HTTP: the MCP tab says why while the edge tries it
// again, and the stop ends the retry.
TEST_F(AppDelegateLifecycleTest, TheMCPStatusNamesATakenPortUntilTheStop) {
  quorlin::testing::PortHolder other;
  config.httpPort = other.port();
  auto delegate = make();
  startUp(*delegate);
  EXPECT_EQ(delegate->edge().http(), nullptr);
  auto status = delegate->settingsState()->mcpViewModel();
  status->refreshStatus();
  ASSERT_TRUE(status->status().httpProblem.has_value());
  EXPECT_EQ(
      status->status().httpProblem->rfind("HTTP port " + std::to_string(other.port()) + " on 127.0.0.1 is taken", 0),
      0u)
      << *status->status().httpProblem;

  delegate->stop();
  EXPECT_EQ(delegate->statusSnapshot().httpProblem, std::nullopt);
}

// One pool on the database per process: the recents of the panel read and write through the
// root's own, and its closing at the stop is the one that closes the file.
TEST_F(AppDelegateLifecycleTest, TheRecentsShareTheRootsDatabasePool) {
  auto delegate = make();
  startUp(*delegate);
  ASSERT_TRUE(delegate->store());
  ASSERT_TRUE(delegate->recents() && delegate->recents()->store());
  EXPECT_EQ(&delegate->recents()->store()->dbWriter(), &delegate->store()->dbWriter());
  EXPECT_TRUE(delegate->recents()->fallbackDirectory().empty());

  auto wal = home.container() / "Quorlin.sqlite-wal";
  EXPECT_TRUE(std::filesystem::exists(wal));
  delegate->stop();
  EXPECT_FALSE(std::filesystem::exists(wal)) << "the last pool closed folds the write-ahead log in";
}

// The MCP tab shows the port the root was configured with, not one read again later.
TEST_F(AppDelegateLifecycleTest, TheDesktopSeesTheConfiguredPortAndTheRootsModels) {
  auto delegate = make();
  startUp(*delegate);
  auto services = delegate->desktopServices();
  EXPECT_EQ(services.httpPort, config.httpPort);
  EXPECT_EQ(services.settingsState, delegate->settingsState());
  EXPECT_EQ(services.recents, delegate->recents()->viewModel());
  EXPECT_EQ(services.toolRegistry(), delegate->mcp().registrySnapshot());
  EXPECT_EQ(services.recentsTab.signedInUserID(), std::nullopt);
  delegate->stop();
}

// What keeps MCP from being served reaches the MCP tab's status, not only the log: the database
// that could not be opened, with its cause, and what the secret store refused.
TEST_F(AppDelegateLifecycleTest, TheMCPStatusNamesTheDatabasesCauseAndTheSecretStoresRefusals) {
  home.makeContainer();
  std::filesystem::create_directory(home.container() / "Quorlin.sqlite");
  auto secret = home.secretsRoot() / "com.quorlin.agent.mcp" / "bearer-token";
  std::filesystem::create_directories(secret.parent_path());
  for (const auto& folder : {home.secretsRoot(), secret.parent_path()})
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::ofstream(secret) << "readable by others";
  ::chmod(secret.c_str(), 0644);
  auto delegate = make();
  startUp(*delegate);
  // As the HTTP transport asks on each request: the refusal counts as a wrong secret there.
  EXPECT_ANY_THROW(delegate->bearerStore()->verify("readable by others"));

  auto status = delegate->settingsState()->mcpViewModel();
  status->refreshStatus();
  EXPECT_EQ(status->status().storeProblem,
            "the database " + (home.container() / "Quorlin.sqlite").string() +
                " cannot be opened: it is a folder, not a regular file. The file was left unchanged.");
  ASSERT_EQ(status->status().secretProblems.size(), 1u);
  EXPECT_NE(status->status().secretProblems[0].find("cannot read com.quorlin.agent.mcp/bearer-token: "),
            std::string::npos)
      << status->status().secretProblems[0];
  EXPECT_NE(status->status().secretProblems[0].find("(mode 0644)"), std::string::npos);
  delegate->stop();
}

}  // namespace
