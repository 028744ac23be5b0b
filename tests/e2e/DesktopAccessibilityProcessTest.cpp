// What a screen reader user meets on every page of the agent's desktop: the panel window signed
// out, signed in and with updates offered, and each tab of the settings window, walked through the
// accessibility tree (tests/e2e/desktop-driver.py) in a private X server. Every control must have a
// name that says what it is for, no two siblings the same name, and a role that fits what it does;
// the Tab key must go round each page in the order it reads, top to bottom and left to right.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/AgentHarness.h"
#include "e2e/DesktopSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

constexpr const char* kUser = "auth0|a11y-1";
constexpr const char* kPanel = "Quorlin";
constexpr const char* kSettings = "Quorlin Settings";
// More Tab presses than any page has stops: a focus that never comes back is a trap.
constexpr int kMostStops = 40;

struct Shown {
  std::string name, role;
  int x = 0, y = 0, width = 0, height = 0;
};

Shown shown(const Json& described) {
  const auto& box = described[2];
  return {described[0].get<std::string>(),
          described[1].get<std::string>(),
          box[0].get<int>(),
          box[1].get<int>(),
          box[2].get<int>(),
          box[3].get<int>()};
}

std::string said(const Shown& control) {
  return control.role + " \"" + control.name + "\" at " + std::to_string(control.x) + "," + std::to_string(control.y);
}

// Whether `next` comes after `before` in reading order: on the same line (their heights
// overlap) further right, else further down.
bool readsAfter(const Shown& before, const Shown& next) {
  bool sameLine = next.y < before.y + before.height && before.y < next.y + next.height;
  return sameLine ? next.x > before.x : next.y > before.y;
}

struct TabRound {
  std::vector<std::string> visited;  // the names, in the order the focus went
  std::vector<std::string> problems;
};

// Gives the window the keyboard and `start` (of that role) the focus, then presses Tab until the
// focus is back where it started. Each step from one stop to the next must read on; the step away
// from the start and the one back to it wrap round.
TabRound tabRound(AccessibilityDriver& driver, const DesktopSession& session, const std::string& window,
                  const std::string& start, const char* role) {
  TabRound round;
  session.focusWindow(window);
  auto focused = driver.ask({"focus", start, role, AccessibilityDriver::kSeconds});
  if (focused["ok"] != true) {
    round.problems.push_back("no " + start + " to give the focus to: " + focused["value"].dump());
    return round;
  }
  // A list gives the focus to its current item.
  Shown first = shown(focused["value"]);
  for (int stop = 0; stop < kMostStops; ++stop) {
    session.type({"Tab"});
    auto reply = driver.ask({"moved", AccessibilityDriver::kSeconds});
    if (reply["ok"] != true) {
      round.problems.push_back("Tab after " + std::to_string(stop) + " stops: " + reply["value"].dump());
      return round;
    }
    Shown now = shown(reply["value"][0]);
    // Back at the start, or never away from it (the window's one stop).
    if (now.name == first.name && now.role == first.role) return round;
    if (reply["value"][2] != true) {
      round.problems.push_back("Tab does not leave " + said(now));
      return round;
    }
    round.visited.push_back(now.name);
    if (stop == 0) continue;
    Shown before = shown(reply["value"][1]);
    if (!readsAfter(before, now)) round.problems.push_back("Tab goes back from " + said(before) + " to " + said(now));
  }
  round.problems.push_back("the focus never came back to " + start + " in " + std::to_string(kMostStops) + " stops");
  return round;
}

// What the walk of the window found wrong; the failure says where.
std::vector<std::string> walkProblems(AccessibilityDriver& driver, const std::string& window) {
  auto reply = driver.ask({"walk", window, AccessibilityDriver::kSeconds});
  if (reply["ok"] != true) return {"no window " + window + ": " + reply["value"].dump()};
  return reply["value"].get<std::vector<std::string>>();
}

std::string lines(const std::vector<std::string>& all) {
  std::string text;
  for (const auto& line : all) text += "\n  " + line;
  return text;
}

// The controls of a page whose Tab stops must come in this order (a subsequence of the round).
bool visitsInOrder(const std::vector<std::string>& visited, const std::vector<std::string>& wanted) {
  auto at = visited.begin();
  for (const auto& name : wanted) {
    at = std::find(at, visited.end(), name);
    if (at == visited.end()) return false;
    ++at;
  }
  return true;
}

// Walks the window as it shows now and goes round it with Tab from `start` (of that role); the
// controls `inOrder` must come in that order. Kept as the screenshot a11y-<what>.
void checkWindow(AccessibilityDriver& driver, const DesktopSession& session, const std::string& what,
                 const std::string& window, const std::string& start, const char* role,
                 const std::vector<std::string>& inOrder) {
  SCOPED_TRACE(what);
  auto problems = walkProblems(driver, window);
  EXPECT_TRUE(problems.empty()) << lines(problems);
  auto round = tabRound(driver, session, window, start, role);
  EXPECT_TRUE(round.problems.empty()) << lines(round.problems);
  EXPECT_TRUE(visitsInOrder(round.visited, inOrder))
      << "wanted in order:" << lines(inOrder) << "\nthe focus went:" << lines(round.visited);
  session.screenshot("a11y-" + what);
}

struct Page {
  const char* tab;                   // the sidebar's item
  std::vector<std::string> inOrder;  // Tab stops that must come in this order
};

TEST(DesktopAccessibilityProcessTest, EveryPageNamesItsControlsWithFittingRolesAndTabsInReadingOrder) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  fake.control("user", {{"sub", kUser}, {"email", "a11y@example.com"}, {"name", "A11y User"}});
  fake.control("mcp-access", {{"granted", true}, {"sub", kUser}});
  DesktopSession session(home);
  ChildProcess agent(desktopAgent(home, fake, freePort(), session));
  AccessibilityDriver driver(home, session);

  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
  checkWindow(driver, session, "panel-signed-out", kPanel, "Sign in", "push button",
              {"Install Gravellion", "Install Lumtara", "All", "Settings\u2026", "Quit Quorlin"});
  ASSERT_TRUE(signInThroughThePanel(driver, home));
  checkWindow(driver, session, "panel-signed-in", kPanel, "Sign out", "push button",
              {"Install Gravellion", "Install Lumtara", "All", "Settings\u2026", "Quit Quorlin"});

  ASSERT_TRUE(driver.press("Settings\u2026"));
  ASSERT_TRUE(driver.wait("Settings", "list"));
  const Page pages[] = {
      {"Account", {"Sign out"}},
      {"MCP", {"Copy client settings", "Copy URL", "Copy token", "Regenerate"}},
      {"Local AI",
       {"Model for Vision: Cloud", "Model for Parse: Cloud", "Model for Generate: Cloud",
        "Use cloud when local unavailable"}},
      // The count's radio buttons are one stop: the arrow keys choose among them.
      {"Recents", {"10", "Gravellion", "Lumtara", "Clear recents"}},
      // (The agent cannot update itself here: its switch is disabled, no stop.)
      {"Apps", {}},
      {"Rendering", {"Clear cache"}},
      {"Labs", {}},
  };
  for (const auto& page : pages) {
    ASSERT_TRUE(driver.press(page.tab, "list item")) << page.tab;
    ASSERT_TRUE(driver.wait(page.tab, "label")) << page.tab;
    std::string what = std::string("tab-") + page.tab;
    std::replace(what.begin(), what.end(), ' ', '-');
    checkWindow(driver, session, what, kSettings, "Settings", "list", page.inOrder);
  }
  agent.terminate();
}

// An installed product as the agent finds one: its bundle at build 1, version 1.0, and the desktop
// entry that registers it for its scheme.
void installProduct(const TestHome& home, const std::string& name, const std::string& scheme) {
  namespace fs = std::filesystem;
  auto bundle = home.root() / "Applications" / (name + "-devid.app");
  fs::create_directories(bundle / "Contents" / "MacOS");
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>com.quorlin." << scheme
      << "</string><key>CFBundleVersion</key><string>1</string><key>CFBundleShortVersionString</key>"
         "<string>1.0</string></dict></plist>";
  fs::create_directories(home.dataHome() / "applications");
  std::ofstream(home.dataHome() / "applications" / (scheme + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=" << name
      << "\nExec=/bin/true %u\nX-Quorlin-Bundle=" << bundle.string() << "\nMimeType=x-scheme-handler/" << scheme
      << ";\n";
}

// Each installed product's feed offers a newer build with release notes: its row shows "What's
// New", "Open to Update" and the "⋯" menu to skip the build, each named for the application it
// acts on (the rows stand side by side) and reached in reading order. The settings window's Apps
// tab has a row of each too, whose "Revert…" is named for its application and opens its menu for
// a screen reader's action.
TEST(DesktopAccessibilityProcessTest, ProductRowsNameTheirControlsForTheirApplication) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  installProduct(home, "Lumtara", "lumtara");
  installProduct(home, "Gravellion", "gravellion");
  for (const auto& [app, build, version] : {std::tuple{"lumtara", 2, "2.0"}, std::tuple{"gravellion", 5, "5.0"}}) {
    fake.control("appcast", {{"app", app},
                             {"items", Json::array({{{"build", build},
                                                     {"version", version},
                                                     {"notes", "https://example.com/" + std::string(app)}}})}});
  }
  DesktopSession session(home);
  auto options = desktopAgent(home, fake, freePort(), session);
  options.environment.push_back("QUORLIN_APPLICATIONS_DIR=" + (home.root() / "Applications").string());
  ChildProcess agent(std::move(options));
  AccessibilityDriver driver(home, session);

  ASSERT_TRUE(driver.wait("More update options for Gravellion", "push button")) << home.root();
  // A button that opens a menu, a stop of the keyboard.
  auto kind = driver.ask({"kind", "More update options for Gravellion", "push button", AccessibilityDriver::kSeconds});
  ASSERT_EQ(kind["ok"], true) << kind.dump();
  EXPECT_EQ(kind["value"][0], "button menu") << kind.dump();
  const auto& states = kind["value"][1];
  EXPECT_NE(std::find(states.begin(), states.end(), "focusable"), states.end()) << kind.dump();
  checkWindow(driver, session, "panel-updates-offered", kPanel, "Sign in", "push button",
              {"What's New in Lumtara 2.0", "Open Lumtara to Update", "More update options for Lumtara",
               "What's New in Gravellion 5.0", "Open Gravellion to Update", "More update options for Gravellion",
               "Settings\u2026"});

  ASSERT_TRUE(driver.press("Settings\u2026"));
  ASSERT_TRUE(driver.wait("Settings", "list"));
  ASSERT_TRUE(driver.press("Apps", "list item"));
  ASSERT_TRUE(driver.wait("Apps", "label"));
  checkWindow(driver, session, "tab-Apps-products", kSettings, "Settings", "list",
              {"Revert Lumtara\u2026", "Revert Gravellion\u2026"});
  // The menu is a window of its own, which the tree of the agent's windows leaves out.
  auto windowsBefore = session.viewableTopWindows();
  ASSERT_TRUE(driver.press("Revert Gravellion\u2026"));
  EXPECT_TRUE(quorlin::testing::eventually([&] { return session.viewableTopWindows() > windowsBefore; }, kPatience));
  session.type({"Escape"});
  agent.terminate();
}

}  // namespace
}  // namespace quorlin::e2e
