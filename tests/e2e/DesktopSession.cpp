/*
 * Starts and drives a private X desktop for end-to-end tests. DesktopSession starts Xvfb, a
 * private session bus and the accessibility bus, and, when asked, openbox and a tray host. It then
 * offers helpers that run X and D-Bus tools with only the session's DISPLAY and bus address in
 * their environment. desktopAgent builds the agent's launch options, including a browser script
 * that resolves the sign-in page through the fake services and hands the result back to the agent.
 * AccessibilityDriver sends one JSON line per command to a Python script and reads one line back;
 * the sign-in and MCP helpers chain those commands. The session must exist before desktopAgent or
 * the driver, because both copy its environment.
 */
#include "e2e/DesktopSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Process.h"
#include "support/Eventually.h"

namespace quorlin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAgentPath = QUORLIN_BINARY_DIR "/QuorlinAgent";
constexpr const char* kFakeServicesPath = QUORLIN_BINARY_DIR "/tools/fake-services/fake-services";
// The Python script that AccessibilityDriver runs, one per driver, and talks to over its standard
// input and output.
constexpr const char* kDriver = QUORLIN_SOURCE_DIR "/tests/e2e/desktop-driver.py";

// One panel along the top of the screen holding only the notification area, which hosts
// StatusNotifierItems (and XEmbed icons), at its right end behind an empty stretch: the agent's
// icon is the only thing drawn on it, away from the screen's left edge (where a window manager
// puts a window it places itself). %DARK% is the dark mode, true or false.
constexpr const char* kXfcePanel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="%DARK%"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="dark-mode" type="bool" value="%DARK%"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="2"/>
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
    <property name="plugin-2" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
  </property>
</channel>
)";

// The window class each host's own window carries.
const char* hostWindowClass(TrayHost host) { return host == TrayHost::statusNotifier ? "xfce4-panel" : "trayer"; }

}  // namespace

// Returns the first required path that does not exist, or nullopt when every one exists and
// pyatspi imports. The base tools are checked first, then the window-manager tools, then the
// chosen host's binary. For example, with tray set to statusNotifier the last path checked is
// xfce4-panel.
std::optional<std::string> missingDesktopTool(SessionOptions options) {
  std::vector<const char*> tools{"/usr/bin/Xvfb",
                                 "/usr/bin/dbus-daemon",
                                 "/usr/bin/dbus-send",
                                 "/usr/bin/python3",
                                 "/usr/bin/xclip",
                                 "/usr/bin/import",
                                 "/usr/libexec/at-spi-bus-launcher"};
  // The window-manager tools are also needed for any tray host, because the constructor starts
  // openbox whenever a host is requested.
  if (options.windowManager || options.tray != TrayHost::none) {
    tools.insert(tools.end(),
                 {"/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop", "/usr/bin/xwininfo", "/usr/bin/convert"});
  }
  if (options.tray == TrayHost::statusNotifier) tools.push_back("/usr/bin/xfce4-panel");
  if (options.tray == TrayHost::xembed) tools.push_back("/usr/bin/trayer");
  for (const char* tool : tools) {
    if (!fs::exists(tool)) return tool;
  }
  // A missing module and any other non-zero exit of the probe are both reported as
  // python3-pyatspi.
  auto probe = platform::runProcess({"/usr/bin/python3", "-c", "import pyatspi"}, kPatience);
  if (probe.exitCode != 0) return "python3-pyatspi";
  return std::nullopt;
}

// Throws std::runtime_error if Xvfb names no display, if the accessibility bus or registry does
// not come up, or if the window manager never starts. The accessibility bus is brought up before
// anything else runs in the session, and the tray host only after openbox is up.
DesktopSession::DesktopSession(const TestHome& home, SessionOptions options) : root_(home.root()), home_(home) {
  ChildProcess::Options xOptions;
  // With -displayfd 1, Xvfb picks a free display number itself and writes it to its standard
  // output, which is piped and read back as one line. This lets concurrent sessions avoid choosing
  // the same display.
  xOptions.argv = {"/usr/bin/Xvfb", "-displayfd", "1",
                   "-screen",       "0",          std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                   "-nolisten",     "tcp"};
  xOptions.environment = home.childEnvironment();
  xOptions.pipeStdout = true;
  xServer_ = std::make_unique<ChildProcess>(std::move(xOptions));
  auto displayNumber = xServer_->readLine(kPatience);
  if (!displayNumber) throw std::runtime_error("Xvfb named no display");

  // The bus address and the display number together make up environment_, for example
  // "DISPLAY=:5". Every tool and program of the session gets these two entries.
  bus_ = std::make_unique<PrivateSessionBus>(home.childEnvironment());
  busAddress_ = bus_->address();
  environment_ = {"DISPLAY=:" + *displayNumber, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
  startAccessibilityBus();
  // With neither a window manager nor a tray host requested, the session is a bare X server with
  // its buses and has no openbox.
  if (!options.windowManager && options.tray == TrayHost::none) return;

  // On a busy machine openbox now and then fails to open a display Xvfb has just named and ends at
  // once: a window manager that ended is started again, as a session manager would.
  windowManager_ = sessionProgram({"/usr/bin/openbox"}, "openbox.out");
  // Each poll first checks the window manager's root property. A zero-timeout wait that returns a
  // status means openbox has ended, so a fresh one is started and polled on the next pass.
  if (!quorlin::testing::eventually(
          [&] {
            if (windowManagerUp()) return true;
            if (windowManager_->waitForExit(std::chrono::milliseconds(0)))
              windowManager_ = sessionProgram({"/usr/bin/openbox"}, "openbox.out");
            return false;
          },
          kPatience)) {
    // What openbox said, for the failure's report (the test's home goes with the test).
    std::ifstream said(home.root() / "openbox.out");
    std::ostringstream output;
    output << said.rdbuf();
    throw std::runtime_error("the window manager did not start; openbox said: " + output.str());
  }
  // The host is started only once the window manager answers, so its window can be managed and
  // mapped.
  if (options.tray != TrayHost::none) startTrayHost(options.tray, options.darkPanel);
}

// The child's environment is the home's child environment with the session's DISPLAY and bus
// address appended. Output goes to a file under the test's root.
std::unique_ptr<ChildProcess> DesktopSession::sessionProgram(std::vector<std::string> argv, const char* log) const {
  ChildProcess::Options programOptions;
  programOptions.argv = std::move(argv);
  programOptions.environment = home_.childEnvironment();
  programOptions.environment.insert(programOptions.environment.end(), environment_.begin(), environment_.end());
  programOptions.outputFile = root_ / log;
  return std::make_unique<ChildProcess>(std::move(programOptions));
}

// tray_ is set before anything starts, so windowShown here and trayIcon later search for this
// host's window class.
void DesktopSession::startTrayHost(TrayHost host, bool darkPanel) {
  tray_ = host;
  std::vector<std::string> argv;
  if (host == TrayHost::statusNotifier) {
    auto channels = home_.configHome() / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(channels);
    std::string panel = kXfcePanel;
    // Replaces each "%DARK%" (six characters) in turn. The replacement never contains the marker,
    // so searching again from the start ends after the template's two occurrences.
    for (auto at = panel.find("%DARK%"); at != std::string::npos; at = panel.find("%DARK%"))
      panel.replace(at, 6, darkPanel ? "true" : "false");
    std::ofstream(channels / "xfce4-panel.xml") << panel;
    argv = {"/usr/bin/xfce4-panel", "--disable-wm-check"};
  } else if (host == TrayHost::xembed) {
    argv = {"/usr/bin/trayer", "--edge",  "top", "--align",  "right", "--widthtype",
            "pixel",           "--width", "200", "--height", "32"};
  }
  // TrayHost::none leaves argv empty, so nothing is started; tray_ still records none.
  if (argv.empty()) return;
  // On a busy machine a host now and then comes up with its window created but never mapped (no
  // window manager state on it, openbox idle; a host started again then shows at once), and one
  // ended at its start with nothing said. As a session manager would, a host that ended, or whose
  // window is not up 20 s after its start, is started again; the wait allows for two such starts.
  constexpr auto kShowWithin = std::chrono::seconds(20);
  // The reason for each restart, kept only to be quoted in the errors thrown below.
  std::vector<std::string> restarts;
  auto startedAt = std::chrono::steady_clock::now();
  trayHost_ = sessionProgram(argv, "tray-host.out");
  auto windowShown = [&] {
    return !run({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", hostWindowClass(tray_)}).empty();
  };
  // Restarts in two cases: a zero-timeout wait that returns an exit status, or more than 20 s
  // since the last start with no visible window, in which case the stuck host is terminated first.
  // For example, a host started at t=0 with no window at t=21 s is killed and started again, and
  // the clock restarts from 21 s. Otherwise this does nothing.
  auto restartIfStuck = [&] {
    std::string why;
    if (auto status = trayHost_->waitForExit(std::chrono::milliseconds(0))) {
      why = "it ended with " + std::to_string(*status);
    } else if (std::chrono::steady_clock::now() - startedAt > kShowWithin && !windowShown()) {
      why = "it showed no window within " + std::to_string(kShowWithin.count()) + " s";
      trayHost_->terminate();
    } else {
      return;
    }
    std::cerr << "tray host: " << why << ", started again\n";
    restarts.push_back(why);
    trayHost_ = sessionProgram(argv, "tray-host.out");
    startedAt = std::chrono::steady_clock::now();
  };
  // Joins the reasons with "; ", for example "it ended with 1, started again; it showed no window
  // within 20 s, started again". With no restarts it reads "never started again".
  auto restartsSoFar = [&] {
    std::string said;
    for (const auto& why : restarts) said += (said.empty() ? "" : "; ") + why + ", started again";
    return said.empty() ? std::string("never started again") : said;
  };
  // Items register with the watcher the notification area puts on the bus.
  if (host == TrayHost::statusNotifier &&
      !quorlin::testing::eventually(
          [&] {
            // Each poll first gives the host a chance to be restarted, so a host that died does
            // not use up the whole wait.
            restartIfStuck();
            // NameHasOwner prints "boolean true" once some process owns the watcher's name on the
            // session bus.
            return run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.kde.StatusNotifierWatcher"})
                       .find("boolean true") != std::string::npos;
          },
          kPatience)) {
    throw std::runtime_error("xfce4-panel put no StatusNotifierWatcher on the bus (" + restartsSoFar() + ")");
  }
  // Twice the patience, so there is room for two 20 s restarts before the window is given up on.
  if (!quorlin::testing::eventually(
          [&] {
            restartIfStuck();
            return windowShown();
          },
          2 * kPatience)) {
    // The error carries the host's own output and whether openbox is still running, to tell a dead
    // window manager from a stuck host.
    std::ifstream log(root_ / "tray-host.out");
    throw std::runtime_error("the tray host showed no window (" + restartsSoFar() + "; the window manager " +
                             (windowManagerUp() ? "is up" : "is gone") + "): " +
                             std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()));
  }
}

// Terminates the host if one is running and drops it, so a second call does nothing. tray_ keeps
// its value.
void DesktopSession::stopTrayHost() {
  if (trayHost_) trayHost_->terminate();
  trayHost_.reset();
}

// Throws if, within the patience, the launcher gives no address starting with "unix:", or the
// registry does not answer a ping on that address.
void DesktopSession::startAccessibilityBus() {
  // The bus launcher and the registry start when first asked for. A Qt program asks once at its
  // start, each question bounded by the bus's reply timeout, and never again: on a busy machine a
  // launcher still starting left the agent out of the tree for good, and a test found none of its
  // windows. Both answer before any program of the session starts.
  std::string address;
  bool launched = quorlin::testing::eventually(
      [&] {
        auto reply = run({"/usr/bin/dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                          "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
        auto start = reply.find_first_not_of(" \t\n");
        // Trims the literal reply. For example, "   unix:path=/x,guid=1\n" has its first non-blank
        // character at index 3, and the result runs from there to the last non-blank character.
        address = start == std::string::npos ? "" : reply.substr(start, reply.find_last_not_of(" \t\n") - start + 1);
        return address.rfind("unix:", 0) == 0;
      },
      kPatience);
  if (!launched) throw std::runtime_error("the accessibility bus did not start");
  bool registry = quorlin::testing::eventually(
      [&] {
        return run({"/usr/bin/dbus-send", "--bus=" + address, "--print-reply", "--dest=org.a11y.atspi.Registry",
                    "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Peer.Ping"})
                   .find("method return") != std::string::npos;
      },
      kPatience);
  if (!registry) throw std::runtime_error("the accessibility registry did not start");
}

// xprop prints "window id" only when a window manager has set _NET_SUPPORTING_WM_CHECK on the root
// window.
bool DesktopSession::windowManagerUp() const {
  return run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
}

// "env -i" clears the environment, so the tool sees only DISPLAY and DBUS_SESSION_BUS_ADDRESS.
// Only standard output is returned and the exit code is dropped, so callers judge success by what
// the output contains.
std::string DesktopSession::run(const std::vector<std::string>& tool) const {
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  argv.insert(argv.end(), environment_.begin(), environment_.end());
  argv.insert(argv.end(), tool.begin(), tool.end());
  return platform::runProcess(argv, kPatience).out;
}

namespace {

// The client area of window `id`, from xwininfo (which, unlike the frame-relative figures other
// tools print, gives its absolute position).
std::optional<ScreenBox> boxFromWindowInfo(const std::string& info) {
  // Each label found on a line adds to the count, and fewer than four matches gives nullopt. Every
  // field is read with atoi from just after its label.
  ScreenBox box;
  int found = 0;
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    auto number = [&](const char* label, int& into) {
      auto at = line.find(label);
      if (at == std::string::npos) return;
      into = std::atoi(line.c_str() + at + std::strlen(label));
      ++found;
    };
    number("Absolute upper-left X:", box.x);
    number("Absolute upper-left Y:", box.y);
    number("Width:", box.width);
    number("Height:", box.height);
  }
  if (found < 4) return std::nullopt;
  return box;
}

// Returns the whole text when it has no line break, and an empty string for empty input.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// xdotool's pattern for exactly that title: a question's "?" is a character of the title, not
// "the letter before it, maybe".
std::string exactTitle(const std::string& title) {
  // Anchors the title and escapes each regex metacharacter. For example, "Quit?" becomes
  // "^Quit\?$".
  std::string pattern = "^";
  for (char c : title) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

}  // namespace

// Finds the host's widest visible window, screenshots the root window, crops just inside the
// 2-pixel border and trims the background with 10% fuzz. The trimmed box is then moved back into
// screen coordinates. For example, a 200x32 bar at (1080,0) is cropped to 196x28+1082+2. A trim of
// "16 16 170 6" then gives a 16x16 icon at (1252,8). Returns nullopt if no icon shows within the
// patience.
std::optional<ScreenBox> DesktopSession::trayIcon() const {
  std::optional<ScreenBox> icon;
  auto picture = (root_ / "tray-host.png").string();
  quorlin::testing::eventually(
      [&] {
        // The host's widest window is its bar.
        std::optional<ScreenBox> bar;
        std::istringstream ids(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", hostWindowClass(tray_)}));
        for (std::string id; std::getline(ids, id);) {
          auto box = boxFromWindowInfo(run({"/usr/bin/xwininfo", "-id", id}));
          if (box && (!bar || box->width > bar->width)) bar = box;
        }
        if (!bar) return false;
        // The picture is written to the same file on every poll, overwriting the last one.
        run({"/usr/bin/import", "-window", "root", picture});
        // Inside the bar's border, whose colour is not its background's.
        constexpr int kBorder = 2;
        auto crop = std::to_string(bar->width - 2 * kBorder) + "x" + std::to_string(bar->height - 2 * kBorder) + "+" +
                    std::to_string(bar->x + kBorder) + "+" + std::to_string(bar->y + kBorder);
        // After +repage the crop's page offset is zero, so %X and %Y of the trimmed area are
        // relative to the cropped bar.
        auto trimmed = run({"/usr/bin/convert", picture, "-crop", crop, "+repage", "-fuzz", "10%", "-trim", "-format",
                            "%w %h %X %Y", "info:"});
        ScreenBox box;
        if (std::sscanf(trimmed.c_str(), "%d %d %d %d", &box.width, &box.height, &box.x, &box.y) != 4) return false;
        // A bar with nothing drawn on it trims to a single pixel.
        if (box.width < 4 || box.height < 4 || box.width >= bar->width - 2 * kBorder) return false;
        box.x += bar->x + kBorder;
        box.y += bar->y + kBorder;
        icon = box;
        return true;
      },
      kPatience);
  return icon;
}

namespace {

// The first quoted string of dbus-send's printed reply.
std::string firstQuoted(const std::string& reply) {
  // Returns the text between the first two double quotes, for example "abc" from `variant string
  // "abc"`, or an empty string when the reply has fewer than two quotes.
  auto open = reply.find('"');
  if (open == std::string::npos) return "";
  auto close = reply.find('"', open + 1);
  return close == std::string::npos ? "" : reply.substr(open + 1, close - open - 1);
}

}  // namespace

// Only the first registered item is read, since firstQuoted stops at the first string of the
// array. Returns an empty string when no item has registered.
std::string DesktopSession::statusNotifierIconName() const {
  auto property = [&](const std::string& service, const std::string& path, const std::string& interface,
                      const std::string& name) {
    return firstQuoted(run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=" + service, path,
                            "org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + name}));
  };
  // "<bus name>/<object path>", or a bus name alone for the item's usual path.
  std::string item = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  if (item.empty()) return "";
  // For example, ":1.42/StatusNotifierItem" splits into the service ":1.42" and the path
  // "/StatusNotifierItem". A bus name with no slash takes the default path.
  auto slash = item.find('/');
  std::string service = item.substr(0, slash);
  std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  return property(service, path, "org.kde.StatusNotifierItem", "IconName");
}

// Counts the root's direct children whose own xwininfo reports them as IsViewable, meaning mapped
// with viewable ancestors.
std::size_t DesktopSession::viewableTopWindows() const {
  std::size_t count = 0;
  std::istringstream children(run({"/usr/bin/xwininfo", "-root", "-children"}));
  for (std::string line; std::getline(children, line);) {
    // A child's line starts with its id; the header's lines name the root and its parent ("Parent
    // window id: 0x0 (none)"), and xwininfo given window 0 waits for the user to click one.
    auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, 2, "0x") != 0) continue;
    auto id = line.substr(start, line.find(' ', start) - start);
    if (run({"/usr/bin/xwininfo", "-id", id}).find("IsViewable") != std::string::npos) ++count;
  }
  return count;
}

// lastClick_ is written from a const method. A spacing that has already passed makes sleep_until
// return at once, so only clicks close together are delayed.
void DesktopSession::click(int x, int y, int button) const {
  // Separate clicks of a user's, never two the X server's clients take for a double click.
  std::this_thread::sleep_until(lastClick_ + kClickSpacing);
  lastClick_ = std::chrono::steady_clock::now();
  run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

// Both presses of button 1 go in one xdotool call 100 ms apart. The spacing from the previous
// click still applies, and this counts as the last click.
void DesktopSession::doubleClick(int x, int y) const {
  std::this_thread::sleep_until(lastClick_ + kClickSpacing);
  lastClick_ = std::chrono::steady_clock::now();
  run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay",
       "100", "1"});
}

// Each entry is an xdotool key name or chord, sent 100 ms apart.
void DesktopSession::type(const std::vector<std::string>& keys) const {
  std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--delay", "100"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  run(argv);
}

// Uses the first visible window whose title matches exactly and returns its client area in
// absolute coordinates. Returns nullopt when none matches.
std::optional<ScreenBox> DesktopSession::window(const std::string& title) const {
  auto id = firstLine(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", exactTitle(title)}));
  if (id.empty()) return std::nullopt;
  return boxFromWindowInfo(run({"/usr/bin/xwininfo", "-id", id}));
}

// Widens the client box by the frame extents. For example, a client at (100,130), 400x300, with
// extents 1, 1, 28, 1 gives a frame at (99,102), 402x329. Returns nullopt when there is no such
// window or the property cannot be read.
std::optional<ScreenBox> DesktopSession::frame(const std::string& title) const {
  auto id = firstLine(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", exactTitle(title)}));
  if (id.empty()) return std::nullopt;
  auto box = boxFromWindowInfo(run({"/usr/bin/xwininfo", "-id", id}));
  // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
  auto extents = run({"/usr/bin/xprop", "-id", id, "_NET_FRAME_EXTENTS"});
  auto equals = extents.find('=');
  int left = 0, right = 0, top = 0, bottom = 0;
  if (!box || equals == std::string::npos ||
      std::sscanf(extents.c_str() + equals + 1, "%d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
    return std::nullopt;
  return ScreenBox{box->x - left, box->y - top, box->width + left + right, box->height + top + bottom};
}

// Only the first line of xprop's answer is parsed. A reply without " = ", as when the property is
// unset, gives an empty list.
std::vector<std::string> DesktopSession::allowedActions(const std::string& title) const {
  auto id = firstLine(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", exactTitle(title)}));
  if (id.empty()) return {};
  // "_NET_WM_ALLOWED_ACTIONS(ATOM) = _NET_WM_ACTION_MOVE, _NET_WM_ACTION_CLOSE"
  auto said = firstLine(run({"/usr/bin/xprop", "-id", id, "_NET_WM_ALLOWED_ACTIONS"}));
  auto equals = said.find(" = ");
  if (equals == std::string::npos) return {};
  std::vector<std::string> actions;
  std::istringstream list(said.substr(equals + 3));
  for (std::string action; std::getline(list, action, ',');) {
    // Each item after a comma starts with a space, which is stripped; empty items are dropped.
    action.erase(0, action.find_first_not_of(' '));
    if (!action.empty()) actions.push_back(action);
  }
  return actions;
}

// Does nothing when no visible window has that exact title.
void DesktopSession::activateWindow(const std::string& title) const {
  auto id = firstLine(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", exactTitle(title)}));
  if (!id.empty()) run({"/usr/bin/xdotool", "windowactivate", id});
}

void DesktopSession::focusWindow(const std::string& title) const {
  auto id = firstLine(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", exactTitle(title)}));
  // --sync makes xdotool wait until the focus has actually moved.
  if (!id.empty()) run({"/usr/bin/xdotool", "windowfocus", "--sync", id});
}

// Does nothing when no visible window has that exact title.
void DesktopSession::moveWindow(const std::string& title, int x, int y) const {
  auto id = firstLine(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", exactTitle(title)}));
  if (!id.empty()) run({"/usr/bin/xdotool", "windowmove", id, std::to_string(x), std::to_string(y)});
}

// Runs in the same cleared environment as run. The selection comes back exactly as xclip prints
// it, and callers compare it as a whole.
std::string DesktopSession::clipboard() const {
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  argv.insert(argv.end(), environment_.begin(), environment_.end());
  argv.insert(argv.end(), {"/usr/bin/xclip", "-o", "-selection", "clipboard"});
  return platform::runProcess(argv, kPatience).out;
}

// Saves the whole screen as <name>.png under the build's ui-screenshots folder, replacing any file
// of that name. A failed capture fails the test without stopping it.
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
  // Records the consent as already shown in the agent's own defaults file before the agent starts.
  platform::Defaults(home.configHome() / "quorlin" / "QuorlinAgent.json").set("updateConsent.shown", true);

  auto browser = home.root() / "browser";
  {
    std::ofstream script(browser);
    // The script resolves the page it is given through the fake services with --follow. Only if
    // that succeeds does it replace itself with the agent, passing the resulting location to
    // --open-url. A failed follow exits with that failure and opens nothing.
    script << "#!/bin/sh\nlocation=$(" << kFakeServicesPath << " --follow \"$1\") && exec " << kAgentPath
           << " --open-url \"$location\"\n";
  }
  // owner_all makes the script executable by the user running the agent.
  fs::permissions(browser, fs::perms::owner_all);

  ChildProcess::Options options;
  options.argv = {kAgentPath};
  for (auto& entry : agentEnvironment(home, &fake, httpPort)) {
    // The agent's own browser entry is replaced by the script, and the other entries are kept in
    // order.
    if (entry.rfind("QUORLIN_BROWSER=", 0) == 0) entry = "QUORLIN_BROWSER=" + browser.string();
    options.environment.push_back(entry);
  }
  // Turns on Qt accessibility so the agent shows in the tree, and keeps temporary and system data
  // files inside the test home.
  for (const std::string& entry : std::vector<std::string>{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_ACCESSIBILITY=1",
                                                           "TMPDIR=" + home.root().string(),
                                                           "XDG_DATA_DIRS=" + (home.root() / "system-data").string()}) {
    options.environment.push_back(entry);
  }
  options.environment.insert(options.environment.end(), session.environment().begin(), session.environment().end());
  // The agent's output goes to agent.out, which the Qt warning test reads back.
  options.outputFile = home.root() / "agent.out";
  return options;
}

// holdStdin keeps the script's input open for commands, and pipeStdout lets ask read its one-line
// replies.
AccessibilityDriver::AccessibilityDriver(const TestHome& home, const DesktopSession& session) {
  ChildProcess::Options options;
  options.argv = {"/usr/bin/python3", kDriver};
  options.environment = home.childEnvironment();
  options.environment.insert(options.environment.end(), session.environment().begin(), session.environment().end());
  options.holdStdin = true;
  options.pipeStdout = true;
  process_ = std::make_unique<ChildProcess>(std::move(options));
}

// Sends the command as one JSON line and reads one line back. With no line within twice the
// patience it returns {"ok": false}. Parsing does not throw: a malformed line gives a discarded
// value.
Json AccessibilityDriver::ask(const Json& command) {
  process_->writeInput(command.dump() + "\n");
  // A command waits up to kSeconds in the driver; its answer comes within the patience after.
  auto line = process_->readLine(2 * kPatience);
  if (!line) return {{"ok", false}};
  return Json::parse(*line, nullptr, false);
}

// Sends ["wait", name, role or null, seconds]. Returns true only when the reply's ok is true, and
// prints any failure text to standard error.
bool AccessibilityDriver::wait(const std::string& name, const char* role, double seconds) {
  auto reply = ask({"wait", name, role ? Json(role) : Json(), seconds});
  if (reply["ok"] == true) return true;
  if (reply["value"].is_string()) std::cerr << "wait " << name << ": " << reply["value"].get<std::string>() << "\n";
  return false;
}

// within narrows the search to a container of that role, which is how regenerateSecretInTheMCPTab
// finds the confirming button in an alert or dialog.
bool AccessibilityDriver::press(const std::string& name, const char* role, const char* description,
                                const char* within) {
  auto reply = ask({"press", name, role ? Json(role) : Json(), description ? Json(description) : Json(),
                    within ? Json(within) : Json(), kSeconds});
  if (reply["ok"] == true) return true;
  if (reply["value"].is_string()) std::cerr << "press " << name << ": " << reply["value"].get<std::string>() << "\n";
  return false;
}

// Looks the element up by its description. Returns an empty string when the reply has no string
// value.
std::string AccessibilityDriver::value(const std::string& description) {
  auto reply = ask({"value", description, kSeconds});
  return reply["value"].is_string() ? reply["value"].get<std::string>() : std::string();
}

// Looks the element up by name. Returns an empty string when the reply has no string value.
std::string AccessibilityDriver::text(const std::string& name) {
  auto reply = ask({"text", name, kSeconds});
  return reply["value"].is_string() ? reply["value"].get<std::string>() : std::string();
}

::testing::AssertionResult signInThroughThePanel(AccessibilityDriver& driver, const TestHome& home) {
  if (!driver.wait("Sign in", "push button")) return ::testing::AssertionFailure() << "no Sign in: " << home.root();
  // The number of surfaces is counted before pressing, so the wait below needs one more than that.
  // A surface logged earlier does not count.
  std::size_t surfaces = home.countInLog("mcp: UDS listening at ");
  if (!driver.press("Sign in")) return ::testing::AssertionFailure() << "Sign in not pressed: " << home.root();
  if (!driver.wait("Sign out", "push button")) return ::testing::AssertionFailure() << "no Sign out: " << home.root();
  if (!home.waitForSurface(surfaces + 1)) return ::testing::AssertionFailure() << "no MCP surface: " << home.root();
  return ::testing::AssertionSuccess();
}

// Opens Settings, waits for its list and selects the MCP item. Returns an empty string if any step
// fails.
std::string secretShownInTheMCPTab(AccessibilityDriver& driver) {
  if (!driver.press("Settings\u2026") || !driver.wait("Settings", "list") || !driver.press("MCP", "list item"))
    return "";
  return driver.value("Bearer token");
}

std::string regenerateSecretInTheMCPTab(AccessibilityDriver& driver, const std::string& old) {
  if (!driver.press("Regenerate")) return "";
  // The confirming button is looked for first in an alert, then in a dialog.
  bool confirmed = driver.press("Regenerate", "push button", nullptr, "alert") ||
                   driver.press("Regenerate", "push button", nullptr, "dialog");
  if (!confirmed) return "";
  std::string renewed;
  bool shown = quorlin::testing::eventually(
      [&] {
        renewed = driver.value("Bearer token");
        // A token counts only once it has 64 characters and differs from the old one. If none
        // shows within the patience, an empty string is returned.
        return renewed.size() == 64 && renewed != old;
      },
      kPatience);
  return shown ? renewed : "";
}

// Requires ok and a value of exactly four numbers, which are copied into Extents in the order the
// driver sent them. Anything else gives nullopt.
std::optional<AccessibilityDriver::Extents> AccessibilityDriver::extents(const std::string& name, const char* role) {
  auto reply = ask({"extents", name, role ? Json(role) : Json(), kSeconds});
  if (reply["ok"] != true || !reply["value"].is_array() || reply["value"].size() != 4) return std::nullopt;
  const auto& box = reply["value"];
  return Extents{box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
}

}  // namespace quorlin::e2e
