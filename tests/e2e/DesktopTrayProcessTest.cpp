// The agent on desktops a Linux user has: a window manager (openbox) and, on two of them, a tray
// host from the distribution: xfce4-panel's notification area (a StatusNotifierItem host) and
// trayer (an XEmbed tray). The icon is found on a picture of the host's bar and clicked through
// the X server; the agent's windows are read through the accessibility tree and the window
// manager's geometry.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "QuorlinAgent/app/MCPTabSections.h"
#include "e2e/AgentHarness.h"
#include "e2e/DesktopSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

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

// The agent autostarts before the desktop's panel: a host that starts later takes the icon and the
// panel window gives way to it; when the host ends (the panel crashes, is restarted), the window
// comes back.
TEST_P(DesktopTrayProcessTest, AHostThatStartsLaterTakesTheIconAndTheWindowComesBackWhenItEnds) {
  if (auto missing = missingDesktopTool({true, GetParam().host})) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  DesktopSession session(home, {true, TrayHost::none});
  ChildProcess agent(desktopAgent(home, fake, freePort(), session));
  AccessibilityDriver driver(home, session);
  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
  ASSERT_TRUE(quorlin::testing::eventually([&] { return session.window(kPanelTitle).has_value(); }, kPatience));

  session.startTrayHost(GetParam().host);
  auto icon = session.trayIcon();
  ASSERT_TRUE(icon) << home.root();
  EXPECT_TRUE(quorlin::testing::eventually([&] { return !session.window(kPanelTitle); }, kPatience)) << home.root();
  // On a StatusNotifierItem host it is an item of that host's, not an icon in its XEmbed corner.
  if (GetParam().host == TrayHost::statusNotifier) {
    EXPECT_FALSE(session.statusNotifierIconName().empty());
  }
  session.screenshot(std::string("desktop-tray-late-") + GetParam().name);
  // The icon answers: a click opens the panel under it, Escape closes it.
  session.click(icon->centreX(), icon->centreY());
  ASSERT_TRUE(quorlin::testing::eventually([&] { return session.window(kPanelTitle).has_value(); }, kPatience));
  session.type({"Escape"});
  ASSERT_TRUE(quorlin::testing::eventually([&] { return !session.window(kPanelTitle); }, kPatience));

  session.stopTrayHost();
  EXPECT_TRUE(quorlin::testing::eventually([&] { return session.window(kPanelTitle).has_value(); }, kPatience))
      << home.root();
  EXPECT_TRUE(driver.wait("Quit Quorlin", "push button"));
  agent.terminate();
}

INSTANTIATE_TEST_SUITE_P(Hosts, DesktopTrayProcessTest,
                         ::testing::Values(Host{TrayHost::statusNotifier, "status-notifier"},
                                           Host{TrayHost::xembed, "xembed"}),
                         [](const auto& info) {
                           return std::string(info.param.host == TrayHost::xembed ? "XEmbed" : "StatusNotifier");
                         });

// The panel drops from the icon at every opening, wherever the window manager would put a new
// window by its own rule (its top-left corner, away from the icon at the bar's right end): twenty
// openings in a row land at one place, under the icon.
TEST(DesktopTrayPlacementProcessTest, TwentyOpeningsInARowLandAtOnePlaceUnderTheIcon) {
  SessionOptions options{true, TrayHost::statusNotifier};
  if (auto missing = missingDesktopTool(options)) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  DesktopSession session(home, options);
  ChildProcess agent(desktopAgent(home, fake, freePort(), session));
  auto icon = session.trayIcon();
  ASSERT_TRUE(icon) << home.root();

  std::optional<ScreenBox> first;
  for (int opening = 1; opening <= 20; ++opening) {
    SCOPED_TRACE(opening);
    session.click(icon->centreX(), icon->centreY());
    std::optional<ScreenBox> panel;
    // Under the icon, just below the bar, and where the first opening was.
    bool placed = quorlin::testing::eventually(
        [&] {
          panel = session.window(kPanelTitle);
          if (!panel || panel->x > icon->centreX() || panel->x + panel->width < icon->centreX()) return false;
          if (panel->y < icon->y + icon->height || panel->y > icon->y + icon->height + 24) return false;
          return !first || (panel->x == first->x && panel->y == first->y);
        },
        kPatience);
    ASSERT_TRUE(placed) << (panel ? std::to_string(panel->x) + "," + std::to_string(panel->y) : "not shown") << " "
                        << home.root();
    if (!first) first = panel;
    session.type({"Escape"});
    ASSERT_TRUE(quorlin::testing::eventually([&] { return !session.window(kPanelTitle); }, kPatience));
  }
  session.screenshot("desktop-tray-placement");
  agent.terminate();
}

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

// Whether the window manager lets the user maximize a window so allowed.
bool offersMaximize(const std::vector<std::string>& actions) {
  return std::find(actions.begin(), actions.end(), "_NET_WM_ACTION_MAXIMIZE_HORZ") != actions.end() ||
         std::find(actions.begin(), actions.end(), "_NET_WM_ACTION_MAXIMIZE_VERT") != actions.end();
}

std::string joined(const std::vector<std::string>& actions) {
  std::string text;
  for (const auto& action : actions) text += action + " ";
  return text;
}

// The middle of the title bar the window manager drew over the window of that title.
std::optional<std::pair<int, int>> titleBar(const DesktopSession& session, const std::string& title) {
  auto window = session.window(title);
  auto frame = session.frame(title);
  if (!window || !frame || window->y <= frame->y) return std::nullopt;
  return std::make_pair(frame->centreX(), (frame->y + window->y) / 2);
}

// Under a window manager that takes no window flag as a reason to drop a button (openbox), the
// panel window and the Regenerate question offer no maximize: each has one size (the panel's
// follows its content), so the window manager allows no maximize, and a double click on the title
// bar, which maximizes a window there, leaves them as they are.
TEST(DesktopWindowProcessTest, ThePanelWindowAndTheRegenerateQuestionOfferNoMaximize) {
  SessionOptions options{true, TrayHost::none};
  if (auto missing = missingDesktopTool(options)) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  fake.control("user", {{"sub", "auth0|desk-4"}, {"email", "desk@example.com"}, {"name", "Desk User"}});
  fake.control("mcp-access", {{"granted", true}, {"sub", "auth0|desk-4"}});
  DesktopSession session(home, options);
  ChildProcess agent(desktopAgent(home, fake, freePort(), session));
  AccessibilityDriver driver(home, session);
  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();

  // What the window manager allows, once it has framed the window (closing is always allowed).
  std::vector<std::string> actions;
  auto framed = [&](const std::string& title) {
    return quorlin::testing::eventually(
        [&] {
          actions = session.allowedActions(title);
          return std::find(actions.begin(), actions.end(), "_NET_WM_ACTION_CLOSE") != actions.end();
        },
        kPatience);
  };
  ASSERT_TRUE(framed(kPanelTitle)) << home.root();
  EXPECT_FALSE(offersMaximize(actions)) << joined(actions);
  auto signedOut = session.window(kPanelTitle);
  ASSERT_TRUE(signedOut);

  // Signing in changes what the panel holds: the window takes the new height and is held at it.
  ASSERT_TRUE(signInThroughThePanel(driver, home));
  std::optional<ScreenBox> panel;
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] {
        panel = session.window(kPanelTitle);
        return panel && panel->height != signedOut->height;
      },
      kPatience));
  EXPECT_EQ(panel->width, signedOut->width);
  ASSERT_TRUE(framed(kPanelTitle));
  EXPECT_FALSE(offersMaximize(actions)) << joined(actions);
  session.screenshot("desktop-window-panel-no-maximize");
  auto panelTitle = titleBar(session, kPanelTitle);
  ASSERT_TRUE(panelTitle);
  session.doubleClick(panelTitle->first, panelTitle->second);

  // Settings may be maximized: its title bar's double click does it, and tells that the window
  // manager has handled the panel's before.
  ASSERT_TRUE(driver.press("Settings\u2026"));
  ASSERT_TRUE(driver.wait("Settings", "list"));
  std::optional<std::pair<int, int>> settingsTitle;
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] { return (settingsTitle = titleBar(session, "Quorlin Settings")).has_value(); }, kPatience));
  auto settings = session.window("Quorlin Settings");
  ASSERT_TRUE(settings);
  session.doubleClick(settingsTitle->first, settingsTitle->second);
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] {
        auto now = session.window("Quorlin Settings");
        return now && now->width > settings->width;
      },
      kPatience))
      << home.root();
  auto panelAfter = session.window(kPanelTitle);
  ASSERT_TRUE(panelAfter);
  EXPECT_EQ(panelAfter->width, panel->width);
  EXPECT_EQ(panelAfter->height, panel->height);

  ASSERT_TRUE(driver.press("MCP", "list item"));
  ASSERT_TRUE(driver.press("Regenerate"));
  const std::string question = app::MCPHTTPSection::kConfirmTitle;
  ASSERT_TRUE(framed(question)) << home.root();
  EXPECT_FALSE(offersMaximize(actions)) << joined(actions);
  session.screenshot("desktop-window-regenerate-no-maximize");
  auto asked = session.window(question);
  auto questionTitle = titleBar(session, question);
  ASSERT_TRUE(asked && questionTitle);
  session.doubleClick(questionTitle->first, questionTitle->second);
  // Settings back to its size tells that the question's double click was handled before.
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] { return (settingsTitle = titleBar(session, "Quorlin Settings")).has_value(); }, kPatience));
  session.doubleClick(settingsTitle->first, settingsTitle->second);
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] {
        auto now = session.window("Quorlin Settings");
        return now && now->width == settings->width;
      },
      kPatience))
      << home.root();
  auto askedAfter = session.window(question);
  ASSERT_TRUE(askedAfter);
  EXPECT_EQ(askedAfter->width, asked->width);
  EXPECT_EQ(askedAfter->height, asked->height);

  EXPECT_TRUE(driver.press("Cancel", "push button", nullptr, "alert") ||
              driver.press("Cancel", "push button", nullptr, "dialog"));
  EXPECT_TRUE(quorlin::testing::eventually([&] { return !session.window(question); }, kPatience));
  agent.terminate();
}

// On a bare X server (no window manager, which places and sizes nothing) the panel window has its
// content's height from the start, and keeps it when what it holds changes.
TEST(DesktopWindowProcessTest, PanelWindowWithoutAWindowManagerHasItsContentsHeight) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  fake.control("user", {{"sub", "auth0|desk-3"}, {"email", "desk@example.com"}, {"name", "Desk User"}});
  DesktopSession session(home);
  ChildProcess agent(desktopAgent(home, fake, freePort(), session));
  AccessibilityDriver driver(home, session);
  // The footer's last button ends a margin above the window's bottom edge.
  std::optional<ScreenBox> panel;
  auto fitsItsContent = [&] {
    panel = session.window(kPanelTitle);
    auto quit = driver.extents("Quit Quorlin", "push button");
    if (!panel || !quit) return false;
    int below = panel->y + panel->height - (quit->y + quit->height);
    return below >= 0 && below <= 40;
  };
  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
  EXPECT_TRUE(quorlin::testing::eventually(fitsItsContent, kPatience))
      << (panel ? std::to_string(panel->width) + "x" + std::to_string(panel->height) : "no window") << " "
      << home.root();
  session.screenshot("desktop-window-no-wm");
  ASSERT_TRUE(driver.press("Sign in"));
  ASSERT_TRUE(driver.wait("Sign out", "push button")) << home.root();
  EXPECT_TRUE(quorlin::testing::eventually(fitsItsContent, kPatience))
      << (panel ? std::to_string(panel->width) + "x" + std::to_string(panel->height) : "no window");
  agent.terminate();
}

}  // namespace
}  // namespace quorlin::e2e
