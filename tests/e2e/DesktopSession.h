#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/AgentHarness.h"
#include "support/ChildProcess.h"
#include "support/PrivateSessionBus.h"

namespace quorlin::e2e {

// The status area a session offers: none, a StatusNotifierItem host (xfce4-panel with its
// notification area) or an XEmbed tray (trayer). Either host sits at the top of the screen.
enum class TrayHost { none, statusNotifier, xembed };

struct SessionOptions {
  // A window manager (openbox): windows get frames, focus and a place of its choosing.
  bool windowManager = false;
  // A tray host brings the window manager with it.
  TrayHost tray = TrayHost::none;
  // The StatusNotifierItem host's bar in its dark mode (the GTK theme's dark variant).
  bool darkPanel = false;
};

// The first program a desktop session of the test's own needs that this machine lacks, or
// nothing when every one is there (the X server, the session bus, the accessibility bus, the
// clipboard and screenshot tools, python3 with pyatspi; with `options`, the window manager, the
// tray host and xdotool).
std::optional<std::string> missingDesktopTool(SessionOptions options = {});

// A rectangle on the screen, in pixels.
struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// A desktop of the test's own: a private X server on a display it picks (by default no tray
// host, so the agent's panel is an ordinary window), a private session bus and the accessibility
// bus with its registry; on request a window manager and a tray host. Each is started and
// answering before the constructor returns; all end with this object. Throws std::runtime_error
// when one does not start.
class DesktopSession {
 public:
  explicit DesktopSession(const TestHome& home, SessionOptions options = {});

  // "DISPLAY=…" and "DBUS_SESSION_BUS_ADDRESS=…", for every program that joins the session.
  const std::vector<std::string>& environment() const { return environment_; }
  const std::string& busAddress() const { return busAddress_; }

  // The text on the clipboard.
  std::string clipboard() const;
  // Saves the whole screen as <build>/ui-screenshots/<name>.png, kept as an artifact.
  void screenshot(const std::string& name) const;

  // Where the tray host draws the agent's icon, as a user finds it: on a picture of the host's
  // window, the box of what differs from its background. Nothing until the icon shows (waits up
  // to the patience).
  std::optional<ScreenBox> trayIcon() const;
  // The IconName of the first item registered with the StatusNotifierWatcher, as a host reads it;
  // empty when no item is registered or it names no icon.
  std::string statusNotifierIconName() const;
  // How many windows directly on the screen show: the window manager's frames, the bars, and
  // each open menu (a window of its own, whichever program draws it).
  std::size_t viewableTopWindows() const;
  // A click of `button` (1 left, 3 right) at a point of the screen, through the X server as a
  // pointer's would come; at least kClickSpacing after the last one.
  void click(int x, int y, int button = 1) const;
  // A double click of the left button at a point of the screen, as a user's comes.
  void doubleClick(int x, int y) const;
  // Keys typed into whatever has the keyboard, by xdotool's names ("Up", "Return").
  void type(const std::vector<std::string>& keys) const;
  // The client area of the visible window of that exact title; nothing when none shows.
  std::optional<ScreenBox> window(const std::string& title) const;
  // The same window with the frame the window manager drew around it (title bar and borders, as
  // it says in _NET_FRAME_EXTENTS); nothing when none shows or the frame is not known yet.
  std::optional<ScreenBox> frame(const std::string& title) const;
  // What the window manager lets the user do with the visible window of that title, as it says
  // in _NET_WM_ALLOWED_ACTIONS ("_NET_WM_ACTION_CLOSE", …; a maximize button stands for
  // "_NET_WM_ACTION_MAXIMIZE_HORZ" and "…_VERT"); empty when none shows or nothing is said yet.
  std::vector<std::string> allowedActions(const std::string& title) const;
  // Asks the window manager to give the visible window of that title the focus, as the user's
  // click on it would.
  void activateWindow(const std::string& title) const;
  // Gives the keyboard to the visible window of that title, through the X server itself: a session
  // without a window manager has none to ask.
  void focusWindow(const std::string& title) const;
  // Asks the window manager to move the visible window of that title, as the user's drag would.
  void moveWindow(const std::string& title, int x, int y) const;
  // The screen's size.
  static constexpr int kWidth = 1280, kHeight = 900;

  // Starts a tray host in a session with a window manager (as a desktop's panel starts after the
  // programs of the user's autostart), answering before this returns; ends it (as a panel that
  // crashes or is restarted). Throws std::runtime_error when it does not answer.
  void startTrayHost(TrayHost host, bool darkPanel = false);
  void stopTrayHost();

 private:
  // Starts the accessibility bus and its registry on the session bus and waits until both answer.
  void startAccessibilityBus();
  // What the tool printed, run in this session.
  std::string run(const std::vector<std::string>& tool) const;
  // A window manager has announced itself on the root window.
  bool windowManagerUp() const;
  // A program of the session, its streams in <home>/<log>.
  std::unique_ptr<ChildProcess> sessionProgram(std::vector<std::string> argv, const char* log) const;

  std::unique_ptr<ChildProcess> xServer_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<ChildProcess> windowManager_;
  std::unique_ptr<ChildProcess> trayHost_;
  TrayHost tray_ = TrayHost::none;
  // Longer than any desktop's double-click interval.
  static constexpr std::chrono::milliseconds kClickSpacing{1500};
  mutable std::chrono::steady_clock::time_point lastClick_{};
  std::filesystem::path root_;
  const TestHome& home_;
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
  // Where the object of that name and role shows on the screen; nothing when none shows.
  struct Extents {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Extents> extents(const std::string& name, const char* role);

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
