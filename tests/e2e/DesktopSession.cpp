#include "e2e/DesktopSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Process.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAgentPath = QUORLIN_BINARY_DIR "/QuorlinAgent";
constexpr const char* kFakeServicesPath = QUORLIN_BINARY_DIR "/tools/fake-services/fake-services";
constexpr const char* kDriver = QUORLIN_SOURCE_DIR "/tests/e2e/desktop-driver.py";

}  // namespace

std::optional<std::string> missingDesktopTool() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/python3", "/usr/bin/xclip",
                           "/usr/bin/import", "/usr/libexec/at-spi-bus-launcher"}) {
    if (!fs::exists(tool)) return tool;
  }
  auto probe = platform::runProcess({"/usr/bin/python3", "-c", "import pyatspi"}, kPatience);
  if (probe.exitCode != 0) return "python3-pyatspi";
  return std::nullopt;
}

DesktopSession::DesktopSession(const TestHome& home) {
  ChildProcess::Options xOptions;
  xOptions.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
  xOptions.environment = home.childEnvironment();
  xOptions.pipeStdout = true;
  xServer_ = std::make_unique<ChildProcess>(std::move(xOptions));
  auto displayNumber = xServer_->readLine(kPatience);
  if (!displayNumber) throw std::runtime_error("Xvfb named no display");

  ChildProcess::Options busOptions;
  busOptions.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
  busOptions.environment = home.childEnvironment();
  busOptions.pipeStdout = true;
  bus_ = std::make_unique<ChildProcess>(std::move(busOptions));
  auto address = bus_->readLine(kPatience);
  if (!address || address->empty()) throw std::runtime_error("no private session bus");
  busAddress_ = *address;
  environment_ = {"DISPLAY=:" + *displayNumber, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
}

std::string DesktopSession::clipboard() const {
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  argv.insert(argv.end(), environment_.begin(), environment_.end());
  argv.insert(argv.end(), {"/usr/bin/xclip", "-o", "-selection", "clipboard"});
  return platform::runProcess(argv, kPatience).out;
}

void DesktopSession::screenshot(const std::string& name) const {
  fs::create_directories(QUORLIN_BINARY_DIR "/ui-screenshots");
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  argv.insert(argv.end(), environment_.begin(), environment_.end());
  argv.insert(argv.end(), {"/usr/bin/import", "-window", "root",
                           std::string(QUORLIN_BINARY_DIR "/ui-screenshots/") + name + ".png"});
  EXPECT_EQ(platform::runProcess(argv, kPatience).exitCode, 0) << name;
}

ChildProcess::Options desktopAgent(const TestHome& home, FakeServices& fake, std::uint16_t httpPort,
                                   const DesktopSession& session) {
  // The one-time update question was answered on an earlier run: no modal dialog stands in the way.
  fs::create_directories(home.configHome() / "quorlin");
  platform::Defaults(home.configHome() / "quorlin" / "QuorlinAgent.json").set("updateConsent.shown", true);

  auto browser = home.root() / "browser";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\nlocation=$(" << kFakeServicesPath << " --follow \"$1\") && exec " << kAgentPath
           << " --open-url \"$location\"\n";
  }
  fs::permissions(browser, fs::perms::owner_all);

  ChildProcess::Options options;
  options.argv = {kAgentPath};
  for (auto& entry : agentEnvironment(home, &fake, httpPort)) {
    if (entry.rfind("QUORLIN_BROWSER=", 0) == 0) entry = "QUORLIN_BROWSER=" + browser.string();
    options.environment.push_back(entry);
  }
  for (const std::string& entry : std::vector<std::string>{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_ACCESSIBILITY=1",
                                                           "TMPDIR=" + home.root().string(),
                                                           "XDG_DATA_DIRS=" + (home.root() / "system-data").string()}) {
    options.environment.push_back(entry);
  }
  options.environment.insert(options.environment.end(), session.environment().begin(), session.environment().end());
  options.outputFile = home.root() / "agent.out";
  return options;
}

AccessibilityDriver::AccessibilityDriver(const TestHome& home, const DesktopSession& session) {
  ChildProcess::Options options;
  options.argv = {"/usr/bin/python3", kDriver};
  options.environment = home.childEnvironment();
  options.environment.insert(options.environment.end(), session.environment().begin(), session.environment().end());
  options.holdStdin = true;
  options.pipeStdout = true;
  process_ = std::make_unique<ChildProcess>(std::move(options));
}

Json AccessibilityDriver::ask(const Json& command) {
  process_->writeInput(command.dump() + "\n");
  // A command waits up to kSeconds in the driver; its answer comes within the patience after.
  auto line = process_->readLine(2 * kPatience);
  if (!line) return {{"ok", false}};
  return Json::parse(*line, nullptr, false);
}

bool AccessibilityDriver::wait(const std::string& name, const char* role, double seconds) {
  return ask({"wait", name, role ? Json(role) : Json(), seconds})["ok"] == true;
}

bool AccessibilityDriver::press(const std::string& name, const char* role, const char* description,
                                const char* within) {
  auto reply = ask({"press", name, role ? Json(role) : Json(), description ? Json(description) : Json(),
                    within ? Json(within) : Json(), kSeconds});
  if (reply["ok"] == true) return true;
  if (reply["value"].is_string()) std::cerr << "press " << name << ": " << reply["value"].get<std::string>() << "\n";
  return false;
}

std::string AccessibilityDriver::value(const std::string& description) {
  auto reply = ask({"value", description, kSeconds});
  return reply["value"].is_string() ? reply["value"].get<std::string>() : std::string();
}

std::string AccessibilityDriver::text(const std::string& name) {
  auto reply = ask({"text", name, kSeconds});
  return reply["value"].is_string() ? reply["value"].get<std::string>() : std::string();
}

::testing::AssertionResult signInThroughThePanel(AccessibilityDriver& driver, const TestHome& home) {
  if (!driver.wait("Sign in", "push button")) return ::testing::AssertionFailure() << "no Sign in: " << home.root();
  if (!driver.press("Sign in")) return ::testing::AssertionFailure() << "Sign in not pressed: " << home.root();
  if (!driver.wait("Sign out", "push button")) return ::testing::AssertionFailure() << "no Sign out: " << home.root();
  if (!home.waitForLog("mcp: UDS listening at ", kPatience))
    return ::testing::AssertionFailure() << "no MCP surface: " << home.root();
  return ::testing::AssertionSuccess();
}

std::string secretShownInTheMCPTab(AccessibilityDriver& driver) {
  if (!driver.press("Settings\u2026") || !driver.wait("Settings", "list") || !driver.press("MCP", "list item"))
    return "";
  return driver.value("Bearer token");
}

std::string regenerateSecretInTheMCPTab(AccessibilityDriver& driver, const std::string& old) {
  if (!driver.press("Regenerate")) return "";
  bool confirmed = driver.press("Regenerate", "push button", nullptr, "alert") ||
                   driver.press("Regenerate", "push button", nullptr, "dialog");
  if (!confirmed) return "";
  std::string renewed;
  bool shown = quorlin::testing::eventually(
      [&] {
        renewed = driver.value("Bearer token");
        return renewed.size() == 64 && renewed != old;
      },
      kPatience);
  return shown ? renewed : "";
}

}  // namespace quorlin::e2e
