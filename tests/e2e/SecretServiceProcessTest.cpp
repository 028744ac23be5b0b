// The agent on a desktop with a keyring, as most of its users run it: a private session bus with
// gnome-keyring as the Secret Service (a keyring of the test's own HOME and XDG_DATA_HOME,
// unlocked with a password) and QUORLIN_SECRET_STORE=auto, so the secrets live in the Secret
// Service, whose items carry no version mark a reader could check without reading them. The
// user signs in, regenerates the bearer secret in the MCP tab, and restarts the agent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "QuorlinAgent/platform/Process.h"
#include "e2e/AgentHarness.h"
#include "e2e/DesktopSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";
constexpr const char* kSecretTool = "/usr/bin/secret-tool";
constexpr const char* kBusSend = "/usr/bin/dbus-send";
constexpr const char* kUser = "auth0|keyring-1";
constexpr const char* kBearerService = "com.quorlin.agent.mcp";
constexpr const char* kBearerAccount = "bearer-token";

// gnome-keyring's Secret Service on the session's bus, its login keyring made and unlocked with a
// password (an empty one makes no keyring), ended with this object.
class PrivateSecretService {
 public:
  PrivateSecretService(const TestHome& home, const DesktopSession& session) {
    environment_ = home.childEnvironment();
    environment_.insert(environment_.end(), session.environment().begin(), session.environment().end());
    ChildProcess::Options options;
    options.argv = {kKeyringDaemon, "--foreground", "--unlock", "--components=secrets"};
    options.environment = environment_;
    options.holdStdin = true;
    options.outputFile = log_ = home.root() / "keyring.out";
    daemon_ = std::make_unique<ChildProcess>(std::move(options));
    // The password is read up to the end of the input.
    daemon_->writeInput("pw");
    daemon_->closeInput();
  }

  // Whether the default collection answers within `patience`: the agent probes the service once,
  // at its start, and keeps to the file store when nothing answers then. Nothing is asked of the
  // service's name before this daemon owns it: the bus would start a keyring of its own for it,
  // one without a password, hence without a login keyring.
  bool awaitDefaultCollection(Patience patience) const {
    return quorlin::testing::eventually(
        [&] {
          auto owned =
              run({kBusSend, "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
          if (owned.out.find("boolean true") == std::string::npos) return false;
          return run({kBusSend, "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                      "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                      "string:org.freedesktop.Secret.Collection", "string:Label"})
                     .exitCode == 0;
        },
        patience);
  }

  // What the daemon said, for a failure's message.
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The item's bytes as the Secret Service hands them to any client; nothing when it has none.
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const {
    auto result = run({kSecretTool, "lookup", "service", service, "account", account});
    if (result.exitCode != 0) return std::nullopt;
    return result.out;
  }

 private:
  platform::ProcessResult run(const std::vector<std::string>& argv) const {
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    options.environment = environment_;
    return platform::runProcess(argv, options);
  }

  std::vector<std::string> environment_;
  fs::path log_;
  std::unique_ptr<ChildProcess> daemon_;
};

std::optional<std::string> missingTool() {
  if (auto missing = missingDesktopTool()) return missing;
  for (const char* tool : {kKeyringDaemon, kSecretTool, kBusSend}) {
    if (!fs::exists(tool)) return tool;
  }
  return std::nullopt;
}

TEST(SecretServiceProcessTest, RegeneratedSecretIsTheOneRPCAcceptsNextAndAfterARestart) {
  if (auto missing = missingTool()) GTEST_SKIP() << *missing << " is not installed";
  TestHome home;
  home.setEnvironment("QUORLIN_SECRET_STORE", "auto");
  FakeServices fake(home);
  fake.control("user", {{"sub", kUser}, {"email", "keyring@example.com"}, {"name", "Keyring User"}});
  fake.control("mcp-access", {{"granted", true}, {"sub", kUser}});
  DesktopSession session(home);
  PrivateSecretService keyring(home, session);
  ASSERT_TRUE(keyring.awaitDefaultCollection(kPatience)) << keyring.log();

  auto port = freePort();
  auto agent = std::make_unique<ChildProcess>(desktopAgent(home, fake, port, session));
  AccessibilityDriver driver(home, session);

  ASSERT_TRUE(signInThroughThePanel(driver, home));

  auto secret = secretShownInTheMCPTab(driver);
  ASSERT_EQ(secret.size(), 64u) << secret;
  const std::string toolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  ASSERT_EQ(postRPC(port, secret, toolsList).status, 200);

  std::string renewed = regenerateSecretInTheMCPTab(driver, secret);
  ASSERT_FALSE(renewed.empty());
  // A user regenerates a secret because it leaked: the very next request with it is refused.
  EXPECT_EQ(postRPC(port, secret, toolsList).status, 401);
  EXPECT_EQ(postRPC(port, renewed, toolsList).status, 200);
  session.screenshot("keyring-mcp-regenerated");

  // The secret is the Secret Service's item, not a file of the fallback store.
  EXPECT_EQ(keyring.lookup(kBearerService, kBearerAccount), renewed);
  EXPECT_FALSE(fs::exists(home.secretsRoot() / kBearerService / kBearerAccount));

  agent->terminate(kPatience);
  agent = std::make_unique<ChildProcess>(desktopAgent(home, fake, port, session));
  ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ", kPatience, 2)) << home.root();
  EXPECT_EQ(postRPC(port, renewed, toolsList).status, 200);
  EXPECT_EQ(postRPC(port, secret, toolsList).status, 401);
  ASSERT_TRUE(driver.wait("Sign out", "push button")) << home.root();
  EXPECT_EQ(secretShownInTheMCPTab(driver), renewed);
  EXPECT_EQ(keyring.lookup(kBearerService, kBearerAccount), renewed);
}

}  // namespace
}  // namespace quorlin::e2e
