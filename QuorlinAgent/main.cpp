// The agent's entry point: one agent per user. A second start hands the URLs it was given
// (`QuorlinAgent --open-url URL`) to the running agent and exits, never touching its socket or
// port. The agent has no window of its own yet, so it runs the same with or without a display:
// its services on a plain main loop until the process ends.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/app/AppDelegate.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/SingleInstance.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace {

using quorlin::app::AppDelegate;
using quorlin::platform::MainExecutor;
using quorlin::platform::PlainMainLoop;
using quorlin::platform::SingleInstance;

struct Arguments {
  std::vector<std::string> urls;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--open-url") == 0 && i + 1 < argc) {
      arguments.urls.emplace_back(argv[++i]);
    } else {
      return std::nullopt;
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

std::string executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = parseArguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: QuorlinAgent [--open-url URL]...\n");
    return 2;
  }
  // A client that goes away mid-reply must not take the agent with it.
  std::signal(SIGPIPE, SIG_IGN);

  auto loop = std::make_shared<PlainMainLoop>();
  MainExecutor::setShared(loop);
  // Lives until the process ends, like every service it starts.
  static AppDelegate delegate;

  auto instance = SingleInstance::acquire([](std::string url) {
    MainExecutor::shared().post([url = std::move(url)] { delegate.open({url}); });
  });
  if (!instance) return handOffToRunningAgent(arguments->urls);

  // Registering the URL schemes may wait on xdg-mime; the start-up does not wait for it.
  if (auto path = executablePath(); !path.empty()) {
    quorlin::platform::TaskPool::shared().spawnDetached(
        [path](std::stop_token) { quorlin::platform::installURLSchemeHandler(path); });
  }

  loop->post([urls = arguments->urls] {
    delegate.applicationDidFinishLaunching();
    if (!urls.empty()) delegate.open(urls);
  });
  loop->run();
  return 0;
}
