// The agent with a display, driven as its user would drive it: a private X server without a tray
// host (so the panel is an ordinary window), a private session bus with the accessibility bus on
// it, and the fake services. Every press goes through the accessibility tree, every label is read
// from it, and the screenshots are kept under <build>/ui-screenshots.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "QuorlinAgent/account/SignInFailure.h"
#include "QuorlinAgent/app/MCPTabSections.h"
#include "e2e/AgentHarness.h"
#include "e2e/DesktopSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAgentPath = QUORLIN_BINARY_DIR "/QuorlinAgent";
constexpr const char* kUser = "auth0|desk-1";
// The key the fake services sign product images with.
constexpr const char* kUpdateKey = "8McHCo8cPRskkElEH2wiBbehhWw084agpEZmO/cfvlg=";

TEST(DesktopProcessTest, SignInThroughThePanelThenTheMCPTabInstallAndEveryTab) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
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
                         // Held until the panel's status line was read while it downloads.
                         {"held", true}});
  DesktopSession session(home);

  auto port = freePort();
  auto agentOptions = desktopAgent(home, fake, port, session);
  fs::create_directories(home.root() / "Applications");
  agentOptions.environment.push_back("QUORLIN_UPDATE_PUBLIC_KEY=" + std::string(kUpdateKey));
  agentOptions.environment.push_back("QUORLIN_APPLICATIONS_DIR=" + (home.root() / "Applications").string());
  ChildProcess agent(std::move(agentOptions));
  AccessibilityDriver driver(home, session);

  // Signed out: the panel window offers "Sign in" with the hint.
  ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
  EXPECT_TRUE(driver.wait("Sign in to see recents", "label"));
  EXPECT_TRUE(driver.wait(
      "Use the same sign-in on every device. If you first signed up with Google, choose Continue with Google.",
      "label"));
  session.screenshot("desktop-panel-signed-out");

  // The profile sync grants MCP access and the surface comes up in full.
  ASSERT_TRUE(signInThroughThePanel(driver, home));
  session.screenshot("desktop-panel-signed-in");

  auto secret = secretShownInTheMCPTab(driver);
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
  } copies[] = {{"Copy client settings", "Copy the configuration block", snippet},
                {"Copy URL", nullptr, "http://127.0.0.1:" + std::to_string(port) + "/rpc"},
                {"Copy token", "Copy the bearer token", secret}};
  for (const auto& c : copies) {
    ASSERT_TRUE(driver.press(c.name, "push button", c.description)) << c.name;
    EXPECT_TRUE(quorlin::testing::eventually([&] { return session.clipboard() == c.copied; }, kPatience)) << c.copied;
  }
  session.screenshot("desktop-mcp");

  std::string renewed = regenerateSecretInTheMCPTab(driver, secret);
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(postRPC(port, secret, toolsList).status, 401);
  EXPECT_EQ(postRPC(port, renewed, toolsList).status, 200);

  // A first installation of Lumtara from the panel shows its progress under the products, then
  // ends at the product's button with the line gone.
  ASSERT_TRUE(driver.press("Install Lumtara"));
  EXPECT_TRUE(driver.wait("Lumtara: Downloading\u2026 0%", "label"));
  session.screenshot("desktop-panel-installing");
  fake.control("image/release", {{"path", "/api/v1/download/lumtara"}});
  // (The recents' "Lumtara" chip is a push button too: the line going is what tells the end.)
  auto statusLineShows = [&] {
    auto names = driver.ask(Json::array({"names"}));
    if (!names["value"].is_array()) return true;
    for (const auto& name : names["value"]) {
      if (name.get<std::string>().rfind("Lumtara: ", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(quorlin::testing::eventually([&] { return !statusLineShows(); }, kPatience)) << home.root();
  EXPECT_TRUE(driver.wait("Lumtara", "push button")) << home.root();

  const char* tabs[][2] = {{"Account", "account"}, {"MCP", "mcp"},   {"Local AI", "local_ai"},
                           {"Recents", "recents"}, {"Apps", "apps"}, {"Rendering", "rendering"},
                           {"Labs", "labs"}};
  for (const auto& tab : tabs) {
    ASSERT_TRUE(driver.press(tab[0], "list item")) << tab[0];
    EXPECT_TRUE(driver.wait(tab[0], "label")) << tab[0];
    session.screenshot(std::string("desktop-tab-") + tab[1]);
  }
  // The Account tab reads the claims of the signed-in account.
  ASSERT_TRUE(driver.press("Account", "list item"));
  EXPECT_TRUE(driver.wait("Desk User", "label"));
  EXPECT_TRUE(driver.wait("desk@example.com", "label"));
  EXPECT_TRUE(driver.wait("Sign out", "push button"));

  agent.terminate();
}

TEST(DesktopProcessTest, ASignInWhoseBrowserFailsSaysWhyInThePanelAndTheLog) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  struct Case {
    const char* browser;
    std::string why;
  } cases[] = {
      {"/nonexistent/quorlin-browser", "cannot start /nonexistent/quorlin-browser: No such file or directory"},
      // What xdg-open does when no browser takes the page.
      {"/bin/false", "/bin/false could not open the sign-in page (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    TestHome home;
    FakeServices fake(home);
    DesktopSession session(home);
    auto agentOptions = desktopAgent(home, fake, freePort(), session);
    for (auto& entry : agentOptions.environment) {
      if (entry.rfind("QUORLIN_BROWSER=", 0) == 0) entry = std::string("QUORLIN_BROWSER=") + c.browser;
    }
    ChildProcess agent(std::move(agentOptions));
    AccessibilityDriver driver(home, session);
    ASSERT_TRUE(driver.wait("Sign in", "push button")) << home.root();
    ASSERT_TRUE(driver.press("Sign in"));
    // The panel says it in the user's words; the log keeps what went wrong.
    EXPECT_TRUE(driver.wait(account::kCouldNotOpenBrowser, "label")) << home.root();
    EXPECT_TRUE(home.waitForLog("MenuBar: sign-in failed: " + c.why)) << home.root();
    EXPECT_TRUE(driver.wait("Sign in", "push button"));  // usable again
    session.screenshot(std::string("desktop-panel-sign-in-failed") + (c.browser[1] == 'n' ? "-missing" : "-exit"));
    agent.terminate();
  }
}

// Qt names the runtime folder in its warning about the folder's mode, as the environment gave it:
// the warning reaches standard error as one line, the name's line break escaped as the log escapes
// it, and no part of the name begins a line of its own.
TEST(DesktopProcessTest, QtsWarningsAreOneEscapedLineOnStandardError) {
  if (auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  FakeServices fake(home);
  DesktopSession session(home);
  const std::string forged = "QuorlinAgent: MCP is not served";
  auto runtime = home.root() / ("run\n" + forged);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms(0755));
  home.setEnvironment("XDG_RUNTIME_DIR", runtime.string());

  auto port = freePort();
  ChildProcess agent(desktopAgent(home, fake, port, session));
  // Qt warns while the application object starts, before the services do.
  ASSERT_TRUE(home.waitForLog("mcp: HTTP listening on 127.0.0.1:" + std::to_string(port))) << home.root();
  std::ifstream output(home.root() / "agent.out");
  std::string printed((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
  EXPECT_NE(printed.find("QStandardPaths: wrong permissions on runtime directory " +
                         (home.root() / ("run\\n" + forged)).string() + ", 0755 instead of 0700\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("\n" + forged), std::string::npos) << printed;
  agent.terminate();
}

}  // namespace
}  // namespace quorlin::e2e
