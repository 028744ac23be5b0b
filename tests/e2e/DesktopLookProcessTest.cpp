// The agent's windows under the desktop's own light and dark themes, with and without an icon
// theme, as a user of such a desktop sees them: a private X server without a tray host, the Qt
// GTK platform theme reading the GTK theme the user chose, and the fake services. Every tab and the
// panel are kept as screenshots under <build>/ui-screenshots/look-<look>-<what>.png; the test reads
// the window and the destructive buttons back from them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "QuorlinAgent/platform/Process.h"
#include "e2e/AgentHarness.h"
#include "e2e/DesktopSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "auth0|look-1";
constexpr const char* kGtkPlatformTheme = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so";

struct Look {
  const char* name;
  const char* gtkTheme;
  bool iconTheme;
  bool dark;
};

struct Rgb {
  int red = 0, green = 0, blue = 0;
  bool operator<(const Rgb& other) const {
    return std::tie(red, green, blue) < std::tie(other.red, other.green, other.blue);
  }
};

double luminance(const Rgb& colour) {
  auto channel = [](int value) {
    double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(colour.red) + 0.7152 * channel(colour.green) + 0.0722 * channel(colour.blue);
}

double contrast(const Rgb& a, const Rgb& b) {
  double first = luminance(a), second = luminance(b);
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// The pixels of `box` in a screenshot, read back with ImageMagick.
std::vector<Rgb> pixelsOf(const fs::path& picture, const AccessibilityDriver::Extents& box) {
  std::string crop = std::to_string(box.width) + "x" + std::to_string(box.height) + "+" + std::to_string(box.x) + "+" +
                     std::to_string(box.y);
  auto read = platform::runProcess(
      {"/usr/bin/convert", picture.string(), "-crop", crop, "+repage", "-depth", "8", "txt:-"}, kPatience);
  std::vector<Rgb> pixels;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    auto hash = line.find('#');
    if (line.rfind('#', 0) == 0 || hash == std::string::npos || hash + 7 > line.size()) continue;
    unsigned value = std::stoul(line.substr(hash + 1, 6), nullptr, 16);
    pixels.push_back(
        {static_cast<int>(value >> 16), static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff)});
  }
  return pixels;
}

// The colours of a button's face: shades of its commonest colour that cover at least a twentieth
// of its inside (its frame left out).
std::vector<Rgb> faceColours(const std::vector<Rgb>& pixels, int width, int height) {
  constexpr int kFrame = 3;
  std::map<Rgb, int> counts;
  int inside = 0;
  for (int y = kFrame; y < height - kFrame; ++y) {
    for (int x = kFrame; x < width - kFrame; ++x) {
      ++inside;
      ++counts[pixels[static_cast<std::size_t>(y) * width + x]];
    }
  }
  if (counts.empty()) return {};
  Rgb commonest = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                  })->first;
  // The shades of the face, not the icon's ink: close to the commonest colour.
  std::vector<Rgb> faces;
  for (const auto& [colour, count] : counts) {
    if (count * 20 >= inside && contrast(colour, commonest) < 1.5) faces.push_back(colour);
  }
  return faces;
}

// The colour most of the pixels have: the background of a label.
Rgb backgroundOf(const std::vector<Rgb>& pixels) {
  std::map<Rgb, int> counts;
  for (const auto& pixel : pixels) ++counts[pixel];
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

fs::path screenshotPath(const std::string& name) {
  return fs::path(QUORLIN_BINARY_DIR) / "ui-screenshots" / (name + ".png");
}

class DesktopLookProcessTest : public ::testing::TestWithParam<Look> {};

TEST_P(DesktopLookProcessTest, PanelAndEveryTabFollowTheDesktopTheme) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  if (!fs::exists(kGtkPlatformTheme)) GTEST_SKIP() << "qt6-gtk-platformtheme is not installed";
  const Look& look = GetParam();
  auto shot = [&](AccessibilityDriver&, const DesktopSession& session, const std::string& what) {
    std::string name = std::string("look-") + look.name + "-" + what;
    session.screenshot(name);
    return screenshotPath(name);
  };

  TestHome home;
  FakeServices fake(home);
  fake.control("user", {{"sub", kUser}, {"email", "look@example.com"}, {"name", "Look User"}});
  fake.control("mcp-access", {{"granted", true}, {"sub", kUser}});
  // The theme the user chose in the desktop's settings, as GTK keeps it.
  fs::create_directories(home.configHome() / "gtk-3.0");
  std::ofstream(home.configHome() / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-theme-name=" << look.gtkTheme << "\ngtk-icon-theme-name=Adwaita\n";
  fs::create_directories(home.root() / "system-data");
  if (look.iconTheme) fs::create_directory_symlink("/usr/share/icons", home.root() / "system-data" / "icons");
  DesktopSession session(home);

  auto port = freePort();
  auto options = desktopAgent(home, fake, port, session);
  options.environment.push_back("QT_QPA_PLATFORMTHEME=gtk3");
  // GTK, started by the platform theme, would join the accessibility bus as a second, empty
  // application of the same name; the windows are Qt's.
  options.environment.push_back("NO_AT_BRIDGE=1");
  ChildProcess agent(std::move(options));
  AccessibilityDriver driver(home, session);

  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
  ASSERT_TRUE(driver.wait("Sign in to see recents", "label"));
  auto signedOut = shot(driver, session, "panel-signed-out");
  // The window follows the theme: dark under a dark theme, light under a light one. Its place is
  // read from the X server: the one the accessibility tree reports for a widget can lag behind a
  // window just shown (then it points at bare screen).
  auto panel = session.window("Quorlin");
  ASSERT_TRUE(panel) << home.root();
  Rgb background = backgroundOf(pixelsOf(signedOut, {panel->x, panel->y, panel->width, panel->height}));
  double window = luminance(background);
  if (look.dark) {
    EXPECT_LT(window, 0.1);
  } else {
    EXPECT_GT(window, 0.6);
  }
  // Its one-pixel edge stands out from it at 3:1 or better, so the panel does not melt into a
  // window of its own shade behind it: each side's line, read back.
  const AccessibilityDriver::Extents edges[] = {{panel->x + 1, panel->y, panel->width - 2, 1},
                                                {panel->x + 1, panel->y + panel->height - 1, panel->width - 2, 1},
                                                {panel->x, panel->y + 1, 1, panel->height - 2},
                                                {panel->x + panel->width - 1, panel->y + 1, 1, panel->height - 2}};
  for (const auto& edge : edges) {
    EXPECT_GE(contrast(backgroundOf(pixelsOf(signedOut, edge)), background), 3.0) << edge.x << "," << edge.y;
  }

  ASSERT_TRUE(signInThroughThePanel(driver, home));
  ASSERT_TRUE(driver.wait("Nothing yet", "label"));
  shot(driver, session, "panel-signed-in");

  ASSERT_TRUE(driver.press("Settings\u2026"));
  ASSERT_TRUE(driver.wait("Settings", "list"));
  struct Tab {
    const char* title;
    const char* name;
    const char* destructive;  // the destructive button the tab shows, if any
  } tabs[] = {{"Account", "account", nullptr},   {"MCP", "mcp", "Regenerate"},
              {"Local AI", "local_ai", nullptr}, {"Recents", "recents", "Clear recents"},
              {"Apps", "apps", nullptr},         {"Rendering", "rendering", "Clear cache"},
              {"Labs", "labs", nullptr}};
  for (const auto& tab : tabs) {
    SCOPED_TRACE(tab.title);
    ASSERT_TRUE(driver.press(tab.title, "list item"));
    ASSERT_TRUE(driver.wait(tab.title, "label"));
    if (tab.destructive) {
      ASSERT_TRUE(driver.wait(tab.destructive, "push button"));
    }
    auto picture = shot(driver, session, std::string("tab-") + tab.name);
    if (!tab.destructive) continue;
    // The red title reads at 4.5:1 or better on every part of the button's face (a gradient under
    // some styles): its most contrasting red pixel, against the least contrasting face colour.
    auto box = driver.extents(tab.destructive, "push button");
    ASSERT_TRUE(box);
    auto pixels = pixelsOf(picture, *box);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(box->width * box->height));
    auto faces = faceColours(pixels, box->width, box->height);
    ASSERT_FALSE(faces.empty());
    double best = 0;
    for (const auto& pixel : pixels) {
      if (pixel.red <= pixel.green + 40 || pixel.red <= pixel.blue + 30) continue;
      double worst = 21;
      for (const auto& face : faces) worst = std::min(worst, contrast(pixel, face));
      best = std::max(best, worst);
    }
    EXPECT_GE(best, 4.5) << tab.destructive;
  }
  agent.terminate();
}

struct Tray {
  const char* name;
  const char* tint;  // the XEmbed host's background, as trayer takes it
  Rgb colour;
  const char* gtkTheme;  // the agent's own theme: the other shade, so a guess from it is wrong
};

class TrayIconProcessTest : public ::testing::TestWithParam<Tray> {};

// The tray icon reads on the tray it lands on, whatever the agent's own theme: the ink is chosen
// against the colour seen behind the icon.
TEST_P(TrayIconProcessTest, IconStandsOutOnTheTraysBackground) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  if (!fs::exists(kGtkPlatformTheme)) GTEST_SKIP() << "qt6-gtk-platformtheme is not installed";
  if (!fs::exists("/usr/bin/trayer")) GTEST_SKIP() << "trayer is not installed";
  const Tray& tray = GetParam();
  TestHome home;
  FakeServices fake(home);
  fs::create_directories(home.configHome() / "gtk-3.0");
  std::ofstream(home.configHome() / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-theme-name=" << tray.gtkTheme << "\n";
  DesktopSession session(home);
  ChildProcess::Options trayOptions;
  trayOptions.argv = {
      "/usr/bin/trayer", "--edge", "top",           "--align", "right",   "--widthtype", "pixel",  "--width", "120",
      "--height",        "28",     "--transparent", "true",    "--alpha", "0",           "--tint", tray.tint};
  trayOptions.environment = home.childEnvironment();
  trayOptions.environment.insert(trayOptions.environment.end(), session.environment().begin(),
                                 session.environment().end());
  trayOptions.outputFile = home.root() / "trayer.out";
  ChildProcess trayHost(std::move(trayOptions));

  auto options = desktopAgent(home, fake, freePort(), session);
  options.environment.push_back("QT_QPA_PLATFORMTHEME=gtk3");
  options.environment.push_back("NO_AT_BRIDGE=1");
  ChildProcess agent(std::move(options));

  // The host's strip at the screen's top-right corner; the icon's most contrasting pixel.
  const AccessibilityDriver::Extents strip{1280 - 120, 0, 120, 28};
  std::string name = std::string("tray-") + tray.name;
  double best = 0;
  EXPECT_TRUE(quorlin::testing::eventually(
      [&] {
        session.screenshot(name);
        best = 0;
        for (const auto& pixel : pixelsOf(screenshotPath(name), strip))
          best = std::max(best, contrast(pixel, tray.colour));
        return best >= 7.0;
      },
      kPatience))
      << best << " " << home.root();
  agent.terminate();
}

struct Panel {
  const char* name;
  bool dark;
  const char* agentTheme;  // the agent's own GTK theme: the other shade, so that ink of its own is wrong
};

class StatusNotifierIconProcessTest : public ::testing::TestWithParam<Panel> {};

// On a StatusNotifierItem host the item names its symbolic icon, which the host finds in the user's
// icon theme and draws in its own panel's ink: the icon reads on a light and on a dark panel,
// whatever the agent's own theme.
TEST_P(StatusNotifierIconProcessTest, ItemNamesItsIconAndTheIconReadsOnThePanel) {
  const Panel& panel = GetParam();
  SessionOptions options{true, TrayHost::statusNotifier, panel.dark};
  if (auto missing = missingDesktopTool(options)) GTEST_SKIP() << *missing << " is not installed";
  if (!fs::exists(kGtkPlatformTheme)) GTEST_SKIP() << "qt6-gtk-platformtheme is not installed";
  TestHome home;
  FakeServices fake(home);
  // The desktop's theme, which the panel draws with; the agent alone is given the other shade.
  fs::create_directories(home.configHome() / "gtk-3.0");
  std::ofstream(home.configHome() / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-theme-name=Adwaita\ngtk-icon-theme-name=Adwaita\n";
  DesktopSession session(home, options);
  auto agentOptions = desktopAgent(home, fake, freePort(), session);
  agentOptions.environment.push_back("QT_QPA_PLATFORMTHEME=gtk3");
  agentOptions.environment.push_back("NO_AT_BRIDGE=1");
  agentOptions.environment.push_back(std::string("GTK_THEME=") + panel.agentTheme);
  ChildProcess agent(std::move(agentOptions));

  auto icon = session.trayIcon();
  ASSERT_TRUE(icon) << home.root();
  EXPECT_EQ(session.statusNotifierIconName(), "com.quorlin.agent-symbolic");
  EXPECT_TRUE(
      fs::exists(home.dataHome() / "icons" / "hicolor" / "scalable" / "apps" / "com.quorlin.agent-symbolic.svg"));

  // The bar along the screen's top; the icon's most contrasting pixel against it.
  const std::string name = std::string("tray-status-notifier-") + panel.name;
  Rgb bar;
  double best = 0;
  EXPECT_TRUE(quorlin::testing::eventually(
      [&] {
        session.screenshot(name);
        bar = backgroundOf(pixelsOf(screenshotPath(name), {0, 0, DesktopSession::kWidth, 32}));
        best = 0;
        for (const auto& pixel : pixelsOf(screenshotPath(name), {icon->x, icon->y, icon->width, icon->height}))
          best = std::max(best, contrast(pixel, bar));
        return best >= 7.0;
      },
      kPatience))
      << best << " " << home.root();
  if (panel.dark) {
    EXPECT_LT(luminance(bar), 0.1);
  } else {
    EXPECT_GT(luminance(bar), 0.6);
  }
  agent.terminate();
}

INSTANTIATE_TEST_SUITE_P(Panels, StatusNotifierIconProcessTest,
                         ::testing::Values(Panel{"light_panel", false, "Adwaita:dark"},
                                           Panel{"dark_panel", true, "Adwaita"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Trays, TrayIconProcessTest,
                         ::testing::Values(Tray{"dark", "0x2a2a2a", {0x2a, 0x2a, 0x2a}, "Adwaita"},
                                           Tray{"light", "0xe4e4e4", {0xe4, 0xe4, 0xe4}, "Adwaita-dark"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Looks, DesktopLookProcessTest,
                         ::testing::Values(Look{"light-icons", "Adwaita", true, false},
                                           Look{"light-own", "Adwaita", false, false},
                                           Look{"dark-icons", "Adwaita-dark", true, true},
                                           Look{"dark-own", "Adwaita-dark", false, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace quorlin::e2e
