// The agent's entry point: one agent per user. A second start hands the URLs it was given
// (`QuorlinAgent --open-url URL`) to the running agent and exits, never touching its socket or
// port; without URLs it asks the running agent to bring its window forward.
// With a display (DISPLAY or WAYLAND_DISPLAY) Qt's event loop is the main thread and the tray
// panel and settings window draw the services; without one no Qt object exists and the
// services run on a plain main loop. Either way SIGTERM or SIGINT stops them in order, answering
// the requests already read, and the composition root then ends with everything it built.

#include <QApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "QuorlinAgent/app/AppDelegate.h"
#include "QuorlinAgent/app/MenuBarServices.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/SingleInstance.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/TerminationSignals.h"
#include "QuorlinAgent/ui/ConsentAlert.h"
#include "QuorlinAgent/ui/DesktopApp.h"
#include "QuorlinAgent/ui/DesktopNotices.h"
#include "QuorlinAgent/ui/QtMainExecutor.h"
#include "QuorlinAgent/ui/QtMessageLines.h"
#include "QuorlinAgent/ui/UpdateDialog.h"

// Qt's D-Bus module keeps a small allocation of its exported tray menu past the end of the
// process when a StatusNotifierItem host has asked for that menu. OpenSSL keeps each thread's
// error state until that thread ends, and its own exit handler lets go of the key that reaches
// the state of a worker still alive at the process's end (904 bytes, allocated in CRYPTO_zalloc).
// Sanitizer builds' leak checker is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6DBus.so\nleak:libcrypto.so\n"; }

namespace {

using quorlin::app::AppDelegate;
using quorlin::platform::MainExecutor;
using quorlin::platform::PlainMainLoop;
using quorlin::platform::SingleInstance;

constexpr const char* kUsage =
    "usage: QuorlinAgent [--open-url URL]... [--replacing PID]\n"
    "       QuorlinAgent --help\n"
    "\n"
    "Serves MCP to AI applications over 127.0.0.1 and the socket mcp.sock in the application\n"
    "group's container. A second start hands each --open-url URL to the running agent and exits.\n"
    "SIGTERM or SIGINT stops the agent in order. An agent started with --replacing PID (after an\n"
    "update) waits for the agent PID to let go of its lock, socket and port, then takes over.\n"
    "\n"
    "Environment:\n"
    "  QUORLIN_HTTP_PORT                loopback HTTP port (17800)\n"
    "  QUORLIN_LOG_FILE                 diagnostic log (/tmp/quorlin-shell.log)\n"
    "  QUORLIN_IDENTITY_BASE            identity service base address (https, or loopback)\n"
    "  QUORLIN_OAUTH_CLIENT_ID          sign-in client id\n"
    "  QUORLIN_OAUTH_AUDIENCE           sign-in audience\n"
    "  QUORLIN_GRAVELLION_BASE          checklist web-site base address\n"
    "  QUORLIN_LUMTARA_BASE             previsualisation API base address\n"
    "  QUORLIN_PLAYER_PORT              loopback port a running Lumtara Player answers on (17801)\n"
    "  QUORLIN_OLLAMA_PORT              port of the local Ollama server on 127.0.0.1 (11434)\n"
    "  QUORLIN_SECRET_STORE             auto (Secret Service when one answers) or file\n"
    "  QUORLIN_BROWSER                  program that opens web pages (xdg-open)\n"
    "  QUORLIN_CHROMIUM                 headless browser of the render page (chromium on PATH)\n"
    "  QUORLIN_ADMIN_CLAIM_NAMESPACE    claim namespace of the administrator test\n"
    "  QUORLIN_ADMIN_EMAILS             administrator e-mail addresses, comma-separated\n"
    "  QUORLIN_APPLICATIONS_DIR         where applications are installed (/opt/quorlin/Applications\n"
    "                                   when writable, else ~/Applications)\n"
    "  QUORLIN_UPDATE_PUBLIC_KEY        base64 Ed25519 key that product images are signed with\n"
    "  QUORLIN_DRAIN_MILLISECONDS       how long a stop lets the requests already read run (10000)\n";

// What a second start without URLs hands over: bring the window forward. Not a URL any program
// makes; the running agent only raises its window for it.
constexpr const char* kRaiseRequest = "x-quorlin-agent:raise";

// A display the agent can reach: a Wayland socket in the runtime folder, or an X display whose
// local socket exists (a remote one, "host:n", is taken as it stands). A DISPLAY left over in an
// environment without its server keeps the agent headless rather than failing in Qt.
bool hasDisplay() {
  namespace fs = std::filesystem;
  std::error_code error;
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    fs::path socket = wayland;
    if (socket.is_relative()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      socket = fs::path(runtime ? runtime : "") / socket;
    }
    if (fs::exists(socket, error)) return true;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  std::string_view text = display;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (colon > 0 && text.substr(0, colon) != "unix") return true;
  std::string number(text.substr(colon + 1));
  number = number.substr(0, number.find('.'));
  return fs::exists("/tmp/.X11-unix/X" + number, error);
}

struct Arguments {
  bool help = false;
  std::vector<std::string> urls;
  bool replacing = false;
};

// How long an updated agent waits for the agent it replaces to stop.
// The agent being replaced delivers the answers its clients are owed for up to a minute after
// its stop began, then stops its other services: its lock goes last.
constexpr std::chrono::seconds kReplaceWait{90};

// The arguments, or the message naming what is wrong with them.
std::variant<Arguments, std::string> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      arguments.help = true;
    } else if (argument == "--open-url") {
      if (i + 1 >= argc) return std::string("option --open-url needs a URL");
      arguments.urls.emplace_back(argv[++i]);
    } else if (argument == "--replacing") {
      if (i + 1 >= argc) return std::string("option --replacing needs a process id");
      ++i;
      arguments.replacing = true;
    } else {
      return "unknown argument " + std::string(argument);
    }
  }
  return arguments;
}

int handOffToRunningAgent(const std::vector<std::string>& urls) {
  if (urls.empty()) {
    if (!SingleInstance::handOff(kRaiseRequest)) {
      std::fprintf(stderr, "QuorlinAgent: another agent is already running for this user\n");
    }
    return 0;
  }
  for (const auto& url : urls) {
    if (!SingleInstance::handOff(url)) {
      std::fprintf(stderr, "QuorlinAgent: no running agent took the URL\n");
      return 1;
    }
  }
  return 0;
}

// A start that did not get the single-instance lock. Held: the running agent takes the URLs.
// Unusable: no agent can run for this user here, which must not pass for one that does.
int refuseStart(const SingleInstance::Refusal& refusal, const std::vector<std::string>& urls) {
  if (refusal.kind == SingleInstance::Refusal::Kind::held) return handOffToRunningAgent(urls);
  std::string line = "QuorlinAgent: cannot start: the single-instance lock in " + refusal.folder.string() +
                     " cannot be taken: " + refusal.reason;
  quorlin::platform::writeStandardError(line);
  quorlin::platform::shellLog(line);
  return 1;
}

// The root, with the Player's and the updates' notices shown through the desktop's notification
// server. `notices` stays with the caller; the root's services hold it only as long as they post.
std::unique_ptr<AppDelegate> newRoot(quorlin::platform::Config::Values config,
                                     const std::shared_ptr<quorlin::ui::DesktopNotices>& notices) {
  return std::make_unique<AppDelegate>(std::move(config), AppDelegate::LifecycleObserver{}, notices->playerPresenter(),
                                       notices);
}

// A request that has just ended is given this long to let go of what it holds.
constexpr std::chrono::milliseconds kRequestSettle{500};

// The root a request still runs in at the stop, kept for it to the process's end.
AppDelegate* gLeftRunning = nullptr;

// The stop, once the main loop has ended: the services end with the root, each waiting for its
// own work. A request cut at the drain's bound may still run, until its tool's own limits end it:
// then the process ends without it, the root left to the process's end rather than keep the
// user's session waiting (see endLeavingTheRequest).
void endRoot(std::unique_ptr<AppDelegate> root) {
  if (!root) return;
  root->stop();
  if (!root->requestsEnded(kRequestSettle)) {
    quorlin::platform::shellLog("[AppDelegate] a request cut at the stop still runs; the process ends without it");
    gLeftRunning = root.release();
  }
}

// The end of a process whose stop left a request running: what it wrote goes out, and the process
// ends without destroying its statics, which that request may still read.
[[noreturn]] void endLeavingTheRequest(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

// Registering the URL schemes may wait on xdg-mime; the start-up does not wait for it.
void registerURLSchemes() {
  if (auto path = quorlin::platform::executablePath(); !path.empty()) {
    quorlin::platform::TaskPool::shared().spawnDetached(
        [path](std::stop_token) { quorlin::platform::installURLSchemeHandler(path); });
  }
}

// The start-up on the main thread, in order: the services; then the windows over them; then the
// URLs of this start. The root is the caller's, which runs the main loop for as long as it lives.
void postStartUp(MainExecutor& main, AppDelegate& root, std::vector<std::string> urls,
                 std::function<void()> afterStartUp) {
  main.post([&root, urls = std::move(urls), afterStartUp = std::move(afterStartUp)] {
    root.applicationDidFinishLaunching();
    if (afterStartUp) afterStartUp();
    if (!urls.empty()) root.open(urls);
  });
}

// What a URL handed over by a later start reaches: the root once it exists. Posted to the main
// loop, which runs only while the scope that owns `root` does.
void openOnMain(const std::unique_ptr<AppDelegate>& root, const std::string& url) {
  MainExecutor::shared().post([&root, url] {
    if (root) root->open({url});
  });
}

// The single-instance lock. The agent being replaced is stopping in order; its lock goes last,
// after its socket and port, so a replacing start tries again for a while.
std::unique_ptr<SingleInstance> acquireInstance(const std::function<void(std::string)>& onURL, bool replacing,
                                                SingleInstance::Refusal& refusal) {
  auto instance = SingleInstance::acquire(onURL, &refusal);
  for (auto deadline = std::chrono::steady_clock::now() + kReplaceWait;
       !instance && replacing && refusal.kind == SingleInstance::Refusal::Kind::held &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    instance = SingleInstance::acquire(onURL, &refusal);
  }
  return instance;
}

int runHeadless(const Arguments& arguments, quorlin::platform::Config::Values config) {
  auto loop = std::make_shared<PlainMainLoop>();
  MainExecutor::setShared(loop);
  // Outlives the single-instance lock, whose control thread reaches it through the main loop.
  std::unique_ptr<AppDelegate> root;
  SingleInstance::Refusal refusal;
  auto instance = acquireInstance(
      [&root](const std::string& url) {
        if (url != kRaiseRequest) openOnMain(root, url);
      },
      arguments.replacing, refusal);
  if (!instance) return refuseStart(refusal, arguments.urls);
  auto notices = std::make_shared<quorlin::ui::DesktopNotices>(QDBusConnection::sessionBus());
  root = newRoot(std::move(config), notices);
  registerURLSchemes();
  // The signal only ends the loop, after whatever job runs there; the stop is this scope's.
  quorlin::platform::onTerminationSignal([loop](int) { loop->post([loop] { loop->quit(); }); });
  postStartUp(*loop, *root, arguments.urls, {});
  loop->run();
  endRoot(std::move(root));
  return 0;
}

int runWithDisplay(int argc, char** argv, const Arguments& arguments, quorlin::platform::Config::Values config) {
  QApplication application(argc, argv);
  // The program's name wherever the desktop shows it: the tray item's title, the accessibility
  // tree, window lists.
  application.setApplicationName("Quorlin");
  // The panel and the settings window come and go; the agent stays until it is told to quit.
  application.setQuitOnLastWindowClosed(false);
  auto executor = std::make_shared<quorlin::ui::QtMainExecutor>();
  MainExecutor::setShared(executor);

  // Both outlive the single-instance lock, whose control thread reaches them through the main
  // loop.
  std::unique_ptr<AppDelegate> root;
  std::unique_ptr<quorlin::ui::DesktopApp> desktop;
  SingleInstance::Refusal refusal;
  auto instance = acquireInstance(
      [&root, &desktop](const std::string& url) {
        if (url != kRaiseRequest) return openOnMain(root, url);
        MainExecutor::shared().post([&desktop] {
          if (desktop) desktop->raise();
        });
      },
      arguments.replacing, refusal);
  if (!instance) return refuseStart(refusal, arguments.urls);
  auto notices = std::make_shared<quorlin::ui::DesktopNotices>(QDBusConnection::sessionBus());
  root = newRoot(std::move(config), notices);
  registerURLSchemes();
  // The one-time question about automatic updates can be asked only with a display.
  root->setUpdateAlerts(std::make_shared<quorlin::ui::ConsentAlert>());
  root->setUpdatePresenter(
      std::make_shared<quorlin::ui::UpdateDialogPresenter>(quorlin::app::browserOpener(root->config().browser)));

  // The signal and the panel's Quit only end the event loop, after whatever job runs there; the
  // windows and then the root are stopped by this scope once it has.
  auto quit = [executor] { executor->post([] { QApplication::quit(); }); };
  quorlin::platform::onTerminationSignal([quit](int) { quit(); });

  postStartUp(*executor, *root, arguments.urls, [&root, &desktop, quit, notices] {
    quorlin::ui::DesktopApp::Options options;
    options.quit = quit;
    options.services = root->desktopServices();
    desktop = std::make_unique<quorlin::ui::DesktopApp>(std::move(options));
    // A click on a notice opens the panel, where the Player's line and the updates show.
    notices->setActivation([&desktop] {
      if (desktop) desktop->showPanel();
    });
  });
  int status = application.exec();
  notices->setActivation({});
  // The windows go first, while the services they draw are still whole.
  desktop.reset();
  endRoot(std::move(root));
  return status;
}
}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseArguments(argc, argv);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    quorlin::platform::writeStandardError("QuorlinAgent: " + *problem);
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto* arguments = std::get_if<Arguments>(&parsed);
  if (arguments->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A client that goes away mid-reply must not take the agent with it.
  std::signal(SIGPIPE, SIG_IGN);
  // Each client of a listener holds a descriptor: the agent may use every one the session allows.
  quorlin::platform::raiseOpenFileLimit();

  // The configuration is read here, once: every service gets its values from this one reading.
  auto config = quorlin::platform::Config::read();
  quorlin::platform::setShellLogFile(config.logFile);
  for (const auto& refused : config.refused) {
    quorlin::platform::writeStandardError("QuorlinAgent: " + refused);
    quorlin::platform::shellLog(refused);
  }
  // Qt's warnings quote what it was given (the runtime folder, the display, the bus address):
  // they reach standard error one escaped line each, as the agent's own lines do, from the first
  // one the application object's start-up writes.
  quorlin::ui::installQtMessageLines();
  int status = hasDisplay() ? runWithDisplay(argc, argv, *arguments, std::move(config))
                            : runHeadless(*arguments, std::move(config));
  if (gLeftRunning) endLeavingTheRequest(status);
  return status;
}
