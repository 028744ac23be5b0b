// The agent on desktops a Linux user has: a window manager (openbox) and, on two of them, a tray
// host from the distribution: xfce4-panel's notification area (a StatusNotifierItem host) and
// trayer (an XEmbed tray). The icon is found on a picture of the host's bar and clicked through
// the X server; the agent's windows are read through the accessibility tree and the window
// manager's geometry.

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/AgentHarness.h"
#include "e2e/DesktopSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

constexpr const char* kAgentPath = QUORLIN_BINARY_DIR "/QuorlinAgent";

// The panel's window, as the X server shows it (the accessibility tree keeps a hidden window's
// buttons marked as showing).
constexpr const char* kPanelTitle = "Quorlin";

struct Host {
  TrayHost host;
  const char* name;
};

class DesktopTrayProcessTest : public ::testing::TestWithParam<Host> {};

TEST_P(DesktopTrayProcessTest, ClickOnTheIconTogglesThePanelAndTheMenusQuitEndsTheAgent) {
  SessionOptions options{true, GetParam().host};
  if (auto missing = missingDesktopTool(options)) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  DesktopSession session(home, options);
  ChildProcess agent(desktopAgent(home, fake, freePort(), session));
  AccessibilityDriver driver(home, session);
  const std::string shot = std::string("desktop-tray-") + GetParam().name;

  auto icon = session.trayIcon();
  ASSERT_TRUE(icon) << home.root();
  // A tray agent starts with its icon alone.
  EXPECT_FALSE(session.window(kPanelTitle));

  session.click(icon->centreX(), icon->centreY());
  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
  session.screenshot(shot + "-panel");
  // The panel stays open under the pointer: its own buttons answer.
  ASSERT_TRUE(driver.wait("Quit Quorlin", "push button"));

  // A second click closes it, a third opens it again.
  session.click(icon->centreX(), icon->centreY());
  EXPECT_TRUE(quorlin::testing::eventually([&] { return !session.window(kPanelTitle); }, kPatience));
  session.click(icon->centreX(), icon->centreY());
  ASSERT_TRUE(quorlin::testing::eventually([&] { return session.window(kPanelTitle).has_value(); }, kPatience));
  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();

  // Settings from the panel: the panel makes way for the window.
  ASSERT_TRUE(driver.press("Settings\u2026"));
  ASSERT_TRUE(driver.wait("Settings", "list"));
  EXPECT_TRUE(quorlin::testing::eventually([&] { return !session.window(kPanelTitle); }, kPatience));
  auto settings = session.window("Quorlin Settings");
  ASSERT_TRUE(settings);
  EXPECT_GE(settings->x, 0);
  EXPECT_GE(settings->y, 0);
  EXPECT_LE(settings->x + settings->width, DesktopSession::kWidth);
  EXPECT_LE(settings->y + settings->height, DesktopSession::kHeight);

  // The icon's menu, as a host that only shows menus offers it: its last item quits. Qt draws
  // the menu of an XEmbed icon; a StatusNotifierItem host draws the one the agent exports.
  auto windowsBefore = session.viewableTopWindows();
  session.click(icon->centreX(), icon->centreY(), 3);
  ASSERT_TRUE(quorlin::testing::eventually([&] { return session.viewableTopWindows() > windowsBefore; }, kPatience));
  session.screenshot(shot + "-menu");
  session.type({"Up", "Return"});
  EXPECT_EQ(agent.waitForExit(kPatience), 0) << home.root();
}

INSTANTIATE_TEST_SUITE_P(Hosts, DesktopTrayProcessTest,
                         ::testing::Values(Host{TrayHost::statusNotifier, "status-notifier"},
                                           Host{TrayHost::xembed, "xembed"}),
                         [](const auto& info) {
                           return std::string(info.param.host == TrayHost::xembed ? "XEmbed" : "StatusNotifier");
                         });

// Without a tray host the panel is an ordinary window the user places; the agent keeps it there,
// fills its recents at sign-in, opens Settings beside it wholly on screen (frame included), and
// counts bringing it forward or activating it as showing it.
TEST(DesktopWindowProcessTest, PanelWindowKeepsItsPlaceFillsAtSignInAndSettingsOpensBesideItOnScreen) {
  SessionOptions options{true, TrayHost::none};
  if (auto missing = missingDesktopTool(options)) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  fake.control("user", {{"sub", "auth0|desk-2"}, {"email", "desk@example.com"}, {"name", "Desk User"}});
  fake.control(
      "recents/lists",
      {{"sheets", {{"sheets", {{{"id", "sheet-9"}, {"name", "Camping"}, {"updatedAt", "2025-03-04T05:06:07Z"}}}}}},
       {"projects", {{"projects", Json::array()}}}});
  DesktopSession session(home, options);
  auto agentOptions = desktopAgent(home, fake, freePort(), session);
  auto secondStart = agentOptions;
  ChildProcess agent(std::move(agentOptions));
  AccessibilityDriver driver(home, session);
  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();

  // Each showing of the panel pulls the recents; signed out, the pull says so in the log.
  const std::string pull = "RecentsSyncFetcher: signed out";
  ASSERT_TRUE(home.waitForLog(pull));
  auto pulls = home.countInLog(pull);
  secondStart.outputFile = home.root() / "second-start.out";
  ChildProcess second(std::move(secondStart));
  EXPECT_EQ(second.waitForExit(kPatience), 0);
  EXPECT_TRUE(home.waitForLog(pull, kPatience, pulls + 1)) << home.root();

  // The user drags the panel near the screen's right edge.
  const int placedX = DesktopSession::kWidth - 360, placedY = 200;
  std::optional<ScreenBox> panel;
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] {
        session.moveWindow("Quorlin", placedX, placedY);
        panel = session.window("Quorlin");
        return panel && std::abs(panel->x - placedX) < 40 && std::abs(panel->y - placedY) < 40;
      },
      kPatience));
  // Signing in changes what the panel holds (the hint goes, the recents come) and pulls the
  // recents at once: the list fills without the panel being shown again.
  ASSERT_TRUE(driver.press("Sign in"));
  ASSERT_TRUE(driver.wait("Sign out", "push button")) << home.root();
  EXPECT_TRUE(driver.wait("Camping", "push button")) << home.root();
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] {
        auto now = session.window("Quorlin");
        return now && now->height != panel->height;
      },
      kPatience));
  auto after = session.window("Quorlin");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->x, panel->x);
  EXPECT_EQ(after->y, panel->y);
  session.screenshot("desktop-window-panel-kept");

  // Near the bottom of the screen, Settings opens beside the panel with its title bar on screen.
  const int lowY = DesktopSession::kHeight - after->height - 60;
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] {
        session.moveWindow("Quorlin", placedX, lowY);
        after = session.window("Quorlin");
        return after && std::abs(after->y - lowY) < 40;
      },
      kPatience));
  ASSERT_TRUE(driver.press("Settings\u2026"));
  ASSERT_TRUE(driver.wait("Settings", "list"));
  std::optional<ScreenBox> settings;
  ASSERT_TRUE(quorlin::testing::eventually([&] { return (settings = session.frame("Quorlin Settings")).has_value(); },
                                           kPatience));
  session.screenshot("desktop-window-settings-beside");
  EXPECT_GE(settings->x, 0);
  EXPECT_GE(settings->y, 0);
  EXPECT_LE(settings->x + settings->width, DesktopSession::kWidth);
  EXPECT_LE(settings->y + settings->height, DesktopSession::kHeight);
  // Beside the panel, not over it.
  EXPECT_LE(settings->x + settings->width, after->x);

  // Escape closes Settings; the panel stays, and coming back to it pulls the recents again.
  auto requests = fake.get("recents/requests").size();
  session.type({"Escape"});
  EXPECT_TRUE(quorlin::testing::eventually([&] { return !session.window("Quorlin Settings"); }, kPatience));
  EXPECT_TRUE(session.window("Quorlin"));
  session.activateWindow("Quorlin");
  EXPECT_TRUE(quorlin::testing::eventually([&] { return fake.get("recents/requests").size() > requests; }, kPatience))
      << home.root();
  agent.terminate();
}

}  // namespace
}  // namespace quorlin::e2e
