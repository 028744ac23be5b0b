// The agent's entry point: one agent per user. A second start hands the URLs it was given
// (`QuorlinAgent --open-url URL`) to the running agent and exits, never touching its socket or
// port. The agent has no window of its own yet, so it runs the same with or without a display:
// its services on a plain main loop until SIGTERM or SIGINT stops them in order.

#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QuorlinAgent/DesktopNotices.h"
#include "QuorlinAgent/app/AppDelegate.h"
#include "QuorlinAgent/lumtara/PlayerLiveEnvironment.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/SingleInstance.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/TerminationSignals.h"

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
    "  QUORLIN_SECRET_STORE             auto (Secret Service when one answers) or file\n"
    "  QUORLIN_BROWSER                  program that opens web pages (xdg-open)\n"
    "  QUORLIN_CHROMIUM                 headless browser of the render page (chromium on PATH)\n"
    "  QUORLIN_ADMIN_CLAIM_NAMESPACE    claim namespace of the administrator test\n"
    "  QUORLIN_ADMIN_EMAILS             administrator e-mail addresses, comma-separated\n"
    "  QUORLIN_APPLICATIONS_DIR         where applications are installed (/opt/quorlin/Applications\n"
    "                                   when writable, else ~/Applications)\n"
    "  QUORLIN_UPDATE_PUBLIC_KEY        base64 Ed25519 key that product images are signed with\n";

struct Arguments {
  bool help = false;
  std::vector<std::string> urls;
  bool replacing = false;
};

// How long an updated agent waits for the agent it replaces to stop.
constexpr std::chrono::seconds kReplaceWait{30};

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
    std::fprintf(stderr, "QuorlinAgent: another agent is already running for this user\n");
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

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseArguments(argc, argv);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "QuorlinAgent: %s\n%s", problem->c_str(), kUsage);
    return 2;
  }
  auto* arguments = std::get_if<Arguments>(&parsed);
  if (arguments->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A client that goes away mid-reply must not take the agent with it.
  std::signal(SIGPIPE, SIG_IGN);

  auto loop = std::make_shared<PlainMainLoop>();
  MainExecutor::setShared(loop);
  // Outlives the loop; its destructor finds everything stopped already.
  static AppDelegate delegate;

  auto onURL = [](std::string url) {
    MainExecutor::shared().post([url = std::move(url)] { delegate.open({url}); });
  };
  auto instance = SingleInstance::acquire(onURL);
  // The agent being replaced is stopping in order; its lock goes last, after its socket and port.
  for (auto deadline = std::chrono::steady_clock::now() + kReplaceWait;
       !instance && arguments->replacing && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    instance = SingleInstance::acquire(onURL);
  }
  if (!instance) return handOffToRunningAgent(arguments->urls);

  // Registering the URL schemes may wait on xdg-mime; the start-up does not wait for it.
  if (auto path = quorlin::platform::executablePath(); !path.empty()) {
    quorlin::platform::TaskPool::shared().spawnDetached(
        [path](std::stop_token) { quorlin::platform::installURLSchemeHandler(path); });
  }

  // Stopping runs on the main thread like the start-up, after whatever job is running there.
  quorlin::platform::onTerminationSignal([loop](int) {
    loop->post([loop] {
      delegate.stop();
      loop->quit();
    });
  });

  // Player notices reach the desktop's notification server.
  quorlin::lumtara::setPlayerNoticePresenter(quorlin::showDesktopNotice);

  // The recents of the panel exist before the start-up and whatever it does with the database.
  quorlin::app::AppRecentsHolder::shared();

  loop->post([urls = arguments->urls] {
    delegate.applicationDidFinishLaunching();
    if (!urls.empty()) delegate.open(urls);
  });
  loop->run();
  return 0;
}
