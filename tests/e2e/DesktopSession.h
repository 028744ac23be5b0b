#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/AgentHarness.h"
#include "support/ChildProcess.h"

namespace quorlin::e2e {

// The first program a desktop session of the test's own needs that this machine lacks, or
// nothing when every one is there (the X server, the session bus, the accessibility bus, the
// clipboard and screenshot tools, python3 with pyatspi).
std::optional<std::string> missingDesktopTool();

// A desktop of the test's own: a private X server on a display it picks (no tray host, so the
// agent's panel is an ordinary window) and a private session bus, which the accessibility bus
// joins. Both end with this object. Throws std::runtime_error when either does not start.
class DesktopSession {
 public:
  explicit DesktopSession(const TestHome& home);

  // "DISPLAY=…" and "DBUS_SESSION_BUS_ADDRESS=…", for every program that joins the session.
  const std::vector<std::string>& environment() const { return environment_; }
  const std::string& busAddress() const { return busAddress_; }

  // The text on the clipboard.
  std::string clipboard() const;
  // Saves the whole screen as <build>/ui-screenshots/<name>.png, kept as an artifact.
  void screenshot(const std::string& name) const;

 private:
  std::unique_ptr<ChildProcess> xServer_;
  std::unique_ptr<ChildProcess> bus_;
  std::string busAddress_;
  std::vector<std::string> environment_;
};

// The agent with a display, as its user starts it in `session`: the fake services, accessibility
// on, and a browser that follows the sign-in page's redirect and hands the callback to the agent,
// as the desktop's URL handler would. Its streams are appended to <root>/agent.out.
ChildProcess::Options desktopAgent(const TestHome& home, FakeServices& fake, std::uint16_t httpPort,
                                   const DesktopSession& session);

// Drives the agent's windows through the accessibility tree (tests/e2e/desktop-driver.py), as a
// screen reader would: one command, one answer; each waits up to its own bound.
class AccessibilityDriver {
 public:
  AccessibilityDriver(const TestHome& home, const DesktopSession& session);

  Json ask(const Json& command);
  // Whether an object of that name (and role) shows within `seconds`.
  bool wait(const std::string& name, const char* role = nullptr, double seconds = kSeconds);
  static constexpr double kSeconds = std::chrono::duration<double>(kPatience).count();
  // Presses the object of that name, role and description, under an ancestor of role `within`.
  bool press(const std::string& name, const char* role = "push button", const char* description = nullptr,
             const char* within = nullptr);
  // The name (or text) of the object so described; empty when none shows.
  std::string value(const std::string& description);
  // The text of the object of that name; empty when none shows.
  std::string text(const std::string& name);

 private:
  std::unique_ptr<ChildProcess> process_;
};

// Presses the panel's "Sign in" and waits until the account is signed in ("Sign out" shows) and
// the MCP surface has come up; the failure names the step that did not happen and the home.
::testing::AssertionResult signInThroughThePanel(AccessibilityDriver& driver, const TestHome& home);

// Opens the settings window from the panel on the MCP tab; the bearer secret the tab shows, or
// "" when a step fails.
std::string secretShownInTheMCPTab(AccessibilityDriver& driver);

// Presses the MCP tab's "Regenerate" and confirms it; the secret the tab shows once it differs
// from `old`, or "" when a step fails or no new secret shows.
std::string regenerateSecretInTheMCPTab(AccessibilityDriver& driver, const std::string& old);

}  // namespace quorlin::e2e
