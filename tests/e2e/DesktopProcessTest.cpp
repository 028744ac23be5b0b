// The agent with a display, driven as its user would drive it: a private X server without a tray
// host (so the panel is an ordinary window), a private session bus with the accessibility bus on
// it, and the fake services. Every press goes through the accessibility tree, every label is read
// from it, and the screenshots are kept under <build>/ui-screenshots.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Process.h"
#include "e2e/AgentHarness.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAgentPath = QUORLIN_BINARY_DIR "/QuorlinAgent";
constexpr const char* kFakeServicesPath = QUORLIN_BINARY_DIR "/tools/fake-services/fake-services";
constexpr const char* kDriver = QUORLIN_SOURCE_DIR "/tests/e2e/desktop-driver.py";
constexpr const char* kUser = "auth0|desk-1";
// The key the fake services sign product images with.
constexpr const char* kUpdateKey = "8McHCo8cPRskkElEH2wiBbehhWw084agpEZmO/cfvlg=";

std::optional<std::string> missingTool() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/python3", "/usr/bin/xclip",
                           "/usr/bin/import", "/usr/libexec/at-spi-bus-launcher"}) {
    if (!fs::exists(tool)) return tool;
  }
  auto probe = platform::runProcess({"/usr/bin/python3", "-c", "import pyatspi"}, kPatience);
  if (probe.exitCode != 0) return "python3-pyatspi";
  return std::nullopt;
}

// The accessibility driver: one command, one answer.
class Driver {
 public:
  explicit Driver(std::vector<std::string> environment) {
    ChildProcess::Options options;
    options.argv = {"/usr/bin/python3", kDriver};
    options.environment = std::move(environment);
    options.holdStdin = true;
    options.pipeStdout = true;
    process_ = std::make_unique<ChildProcess>(std::move(options));
  }
  // A command waits up to kSeconds in the driver; its answer comes within the patience after.
  Json ask(const Json& command) {
    process_->writeInput(command.dump() + "\n");
    auto line = process_->readLine(2 * kPatience);
    if (!line) return {{"ok", false}};
    return Json::parse(*line, nullptr, false);
  }
  bool wait(const std::string& name, const char* role = nullptr, double seconds = kSeconds) {
    return ask({"wait", name, role ? Json(role) : Json(), seconds})["ok"] == true;
  }
  bool press(const std::string& name, const char* role = "push button", const char* description = nullptr,
             const char* within = nullptr) {
    return ask({"press", name, role ? Json(role) : Json(), description ? Json(description) : Json(),
                within ? Json(within) : Json(), kSeconds})["ok"] == true;
  }
  std::string value(const std::string& description) {
    auto reply = ask({"value", description, kSeconds});
    return reply["value"].is_string() ? reply["value"].get<std::string>() : std::string();
  }
  std::string text(const std::string& name) {
    auto reply = ask({"text", name, kSeconds});
    return reply["value"].is_string() ? reply["value"].get<std::string>() : std::string();
  }

 private:
  static constexpr double kSeconds = std::chrono::duration<double>(kPatience).count();
  std::unique_ptr<ChildProcess> process_;
};

std::string clipboard(const std::vector<std::string>& display) {
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  argv.insert(argv.end(), display.begin(), display.end());
  argv.insert(argv.end(), {"/usr/bin/xclip", "-o", "-selection", "clipboard"});
  return platform::runProcess(argv, kPatience).out;
}

void screenshot(const std::vector<std::string>& display, const std::string& name) {
  fs::create_directories(QUORLIN_BINARY_DIR "/ui-screenshots");
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  argv.insert(argv.end(), display.begin(), display.end());
  argv.insert(argv.end(), {"/usr/bin/import", "-window", "root",
                           std::string(QUORLIN_BINARY_DIR "/ui-screenshots/") + name + ".png"});
  EXPECT_EQ(platform::runProcess(argv, kPatience).exitCode, 0) << name;
}

TEST(DesktopProcessTest, SignInThroughThePanelThenTheMCPTabInstallAndEveryTab) {
  if (auto missing = missingTool()) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  fake.control("user", {{"sub", kUser}, {"email", "desk@example.com"}, {"name", "Desk User"}});
  fake.control("mcp-access", {{"granted", true}, {"sub", kUser}});
  fake.control("image", {{"path", "/api/v1/download/lumtara"},
                         {"bundle",
                          {{"name", "Lumtara-devid.app"},
                           {"identifier", "com.quorlin.lumtara"},
                           {"build", "30"},
                           {"version", "3.0"},
                           {"executable", "Lumtara"}}},
                         // Long enough to read the panel's status line while it downloads.
                         {"delayMs", 6000}});
  // The one-time update question was answered on an earlier run.
  fs::create_directories(home.configHome() / "quorlin");
  platform::Defaults(home.configHome() / "quorlin" / "QuorlinAgent.json").set("updateConsent.shown", true);

  // The X server picks a free display and names it.
  ChildProcess::Options xOptions;
  xOptions.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
  xOptions.environment = home.childEnvironment();
  xOptions.pipeStdout = true;
  ChildProcess xServer(std::move(xOptions));
  auto displayNumber = xServer.readLine(kPatience);
  ASSERT_TRUE(displayNumber) << "Xvfb named no display";
  ChildProcess::Options busOptions;
  busOptions.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
  busOptions.environment = home.childEnvironment();
  busOptions.pipeStdout = true;
  ChildProcess bus(std::move(busOptions));
  auto busAddress = bus.readLine();
  ASSERT_TRUE(busAddress) << "no private session bus";
  std::vector<std::string> display{"DISPLAY=:" + *displayNumber, "DBUS_SESSION_BUS_ADDRESS=" + *busAddress};

  // The browser follows the sign-in page's redirect and hands the callback to the agent, as the
  // desktop's URL handler would.
  auto browser = home.root() / "browser";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\nlocation=$(" << kFakeServicesPath << " --follow \"$1\") && exec " << kAgentPath
           << " --open-url \"$location\"\n";
  }
  fs::permissions(browser, fs::perms::owner_all);

  auto port = freePort();
  ChildProcess::Options agentOptions;
  agentOptions.argv = {kAgentPath};
  for (auto& entry : agentEnvironment(home, &fake, port)) {
    if (entry.rfind("QUORLIN_BROWSER=", 0) == 0) entry = "QUORLIN_BROWSER=" + browser.string();
    agentOptions.environment.push_back(entry);
  }
  fs::create_directories(home.root() / "Applications");
  for (const std::string& entry : std::vector<std::string>{
           "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_ACCESSIBILITY=1",
           "QUORLIN_UPDATE_PUBLIC_KEY=" + std::string(kUpdateKey),
           "QUORLIN_APPLICATIONS_DIR=" + (home.root() / "Applications").string(), "TMPDIR=" + home.root().string(),
           "XDG_DATA_DIRS=" + (home.root() / "system-data").string()}) {
    agentOptions.environment.push_back(entry);
  }
  agentOptions.environment.insert(agentOptions.environment.end(), display.begin(), display.end());
  agentOptions.outputFile = home.root() / "agent.out";
  ChildProcess agent(std::move(agentOptions));

  auto driverEnvironment = home.childEnvironment();
  driverEnvironment.insert(driverEnvironment.end(), display.begin(), display.end());
  Driver driver(driverEnvironment);

  // Signed out: the panel window offers "Sign in" with the hint.
  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
  EXPECT_TRUE(driver.wait("Sign in to see recents", "label"));
  EXPECT_TRUE(driver.wait(
      "Use the same sign-in on every device. If you first signed up with Google, choose Continue with Google.",
      "label"));
  screenshot(display, "desktop-panel-signed-out");

  ASSERT_TRUE(driver.press("Sign in"));
  ASSERT_TRUE(driver.wait("Sign out", "push button")) << home.root();
  // The profile sync grants MCP access and the surface comes up in full.
  ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ")) << home.root();
  screenshot(display, "desktop-panel-signed-in");

  ASSERT_TRUE(driver.press("Settings\u2026"));
  ASSERT_TRUE(driver.wait("Settings", "list"));
  ASSERT_TRUE(driver.press("MCP", "list item"));

  auto secret = driver.value("Bearer token");
  ASSERT_EQ(secret.size(), 64u) << secret;
  const std::string toolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  EXPECT_EQ(postRPC(port, secret, toolsList).status, 200);
  auto launcher = fs::path(kAgentPath).parent_path() / "quorlin-mcp-launcher";
  auto snippet = app::MCPStdioSection::configSnippet(launcher.string());
  EXPECT_EQ(driver.value("Configuration block"), snippet);

  struct Copy {
    const char* name;
    const char* description;
    std::string copied;
  } copies[] = {{"Copy", "Copy the configuration block", snippet},
                {"Copy URL", nullptr, "http://127.0.0.1:" + std::to_string(port) + "/rpc"},
                {"Copy", "Copy the bearer token", secret}};
  for (const auto& c : copies) {
    ASSERT_TRUE(driver.press(c.name, "push button", c.description)) << c.name;
    EXPECT_TRUE(quorlin::testing::eventually([&] { return clipboard(display) == c.copied; }, kPatience)) << c.copied;
  }
  screenshot(display, "desktop-mcp");

  ASSERT_TRUE(driver.press("Regenerate"));
  bool confirmed = driver.press("Regenerate", "push button", nullptr, "alert") ||
                   driver.press("Regenerate", "push button", nullptr, "dialog");
  ASSERT_TRUE(confirmed);
  std::string renewed;
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] {
        renewed = driver.value("Bearer token");
        return renewed.size() == 64 && renewed != secret;
      },
      kPatience));
  EXPECT_EQ(postRPC(port, secret, toolsList).status, 401);
  EXPECT_EQ(postRPC(port, renewed, toolsList).status, 200);

  // A first installation of Lumtara from the panel shows its progress under the products, then
  // ends at the product's button with the line gone.
  ASSERT_TRUE(driver.press("Install Lumtara"));
  EXPECT_TRUE(driver.wait("Lumtara: Downloading\u2026 0%", "label"));
  screenshot(display, "desktop-panel-installing");
  EXPECT_TRUE(driver.wait("Lumtara", "push button")) << home.root();
  auto names = driver.ask(Json::array({"names"}));
  ASSERT_TRUE(names["value"].is_array());
  for (const auto& name : names["value"]) EXPECT_NE(name.get<std::string>().rfind("Lumtara: ", 0), 0u) << name;

  const char* tabs[][2] = {{"Account", "account"}, {"MCP", "mcp"},   {"Local AI", "local_ai"},
                           {"Recents", "recents"}, {"Apps", "apps"}, {"Rendering", "rendering"},
                           {"Labs", "labs"}};
  for (const auto& tab : tabs) {
    ASSERT_TRUE(driver.press(tab[0], "list item")) << tab[0];
    EXPECT_TRUE(driver.wait(tab[0], "label")) << tab[0];
    screenshot(display, std::string("desktop-tab-") + tab[1]);
  }
  // The Account tab reads the claims of the signed-in account.
  ASSERT_TRUE(driver.press("Account", "list item"));
  EXPECT_TRUE(driver.wait("Desk User", "label"));
  EXPECT_TRUE(driver.wait("desk@example.com", "label"));
  EXPECT_TRUE(driver.wait("Sign out", "push button"));

  agent.terminate();
}

}  // namespace
}  // namespace quorlin::e2e
