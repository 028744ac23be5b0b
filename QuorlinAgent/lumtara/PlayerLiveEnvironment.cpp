/*
 * Builds the Linux launcher environment: each hook of `PlayerLauncher::Environment` becomes a
 * lambda over the platform layer (HTTP, desktop entries, processes, the main executor), fed by
 * `PlayerLiveOptions`. The lambdas copy the option fields and the log function they need, so the
 * returned environment does not depend on `options` staying alive. Only `notify` holds shared
 * state: the `PlayerLaunchStatus` it posts to on the main thread, and the presenter it owns.
 */
#include "QuorlinAgent/lumtara/PlayerLiveEnvironment.h"

#include <fstream>
#include <sstream>

#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"
#include "QuorlinAgent/platform/DesktopApps.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Process.h"

namespace quorlin::lumtara {

namespace {

// Bounds each ping, so a Player that accepts the connection but never answers counts as not
// running.
constexpr std::chrono::milliseconds kPingTimeout{1500};
// With `since` at t, the threshold is t − 5 s: a process started at t − 3 s counts, one started at
// t − 6 s does not.
constexpr auto kLaunchSlack = std::chrono::seconds(5);

// A file that cannot be opened or read logs "no recipe"; text that `decode` rejects logs the shape
// message instead.
std::optional<PlayerRecipe> loadRecipe(const std::filesystem::path& path, const platform::LogFunction& log) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  if (file) text << file.rdbuf();
  if (!file || file.bad()) {
    log("[PlayerLauncher] no recipe at " + path.string());
    return std::nullopt;
  }
  auto recipe = PlayerRecipe::decode(text.str());
  if (!recipe) {
    log("[PlayerLauncher] recipe at " + path.string() + " is not valid JSON of the expected shape");
    return std::nullopt;
  }
  // Checked against the real file system; the result is empty when the editor or the project fails
  // the check.
  return recipe->validated(PlayerRecipe::FileChecks::system(), log);
}

// "/opt/UE/Engine/Binaries/Linux/UnrealEditor" gives "UnrealEditor"; a path ending in "/" gives
// "".
std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Only the recipe path and the port are set; host and desktop entry keep their defaults.
PlayerLiveOptions PlayerLiveOptions::system(int pingPort) {
  PlayerLiveOptions options;
  options.recipePath = platform::Paths::home() / ".quorlin" / "player.json";
  options.pingPort = pingPort;
  return options;
}

PlayerLauncher::Environment livePlayerEnvironment(const PlayerLiveOptions& options,
                                                  std::shared_ptr<PlayerLaunchStatus> status,
                                                  PlayerNoticePresenter presenter) {
  PlayerLauncher::Environment env;
  auto log = platform::shellLogFunction();
  env.log = log;
  env.logFilePath = platform::shellLogFile();
  env.now = platform::systemNow;
  env.monotonicNow = [] { return std::chrono::steady_clock::now(); };

  env.ping = [host = options.pingHost, port = options.pingPort] {
    platform::HttpRequest request;
    request.url = "http://" + host + ":" + std::to_string(port) + "/lumtara/ping";
    request.timeout = kPingTimeout;
    request.maxResponseBytes = 64 * 1024;
    try {
      // Any exception from the send, such as a refused connection, is caught below, so callers see
      // only true or false.
      return platform::makeCurlSend()(request).status == 200;
    } catch (...) {
      return false;
    }
  };
  env.activateRunning = [host = options.pingHost, port = options.pingPort] {
    auto pid = platform::listeningProcess(host, port);
    // False when nothing listens on the port or the window cannot be raised.
    return pid && platform::activateWindowOfProcess(*pid);
  };
  env.packagedAppURL = [id = options.desktopEntryID] { return platform::desktopEntryPath(id); };
  env.openApp = [log](const std::string& path) {
    auto error = platform::launchDesktopEntry(path);
    if (error) log("[PlayerLauncher] openApplication failed: " + *error);
    return !error;
  };
  env.loadRecipe = [path = options.recipePath, log] { return loadRecipe(path, log); };
  env.spawnOpen = [log](const std::vector<std::string>& command) {
    try {
      // True as soon as the process starts; a command that starts and then fails is only logged
      // later through the exit callback.
      platform::spawnDetachedProcess(
          command, [log](int status) { log("[PlayerLauncher] open exited " + std::to_string(status)); });
      return true;
    } catch (const std::exception& error) {
      log(std::string("[PlayerLauncher] open failed to start: ") + error.what());
      return false;
    }
  };
  env.launchedSinceIsRunning = [id = options.desktopEntryID](platform::Date since) {
    std::optional<std::string> packaged;
    // The packaged executable is looked up on every call, so it follows changes to the desktop
    // entry.
    if (auto entry = platform::desktopEntryPath(id)) {
      if (auto program = platform::desktopEntryExecutable(*entry)) packaged = baseName(*program);
    }
    auto threshold = since - kLaunchSlack;
    for (const auto& process : platform::userProcesses()) {
      auto name = baseName(process.executable);
      // Matching is by file name alone, so any "UnrealEditor" of this user counts, not only one
      // the launcher started.
      bool player = name == "UnrealEditor" || (packaged && name == *packaged);
      if (player && process.startedAt >= threshold) return true;
    }
    return false;
  };
  env.notify = [log, status = std::move(status), presenter = std::move(presenter)](const std::string& message) {
    // The status line lives on the main thread; the notice itself may wait on the bus, so it
    // is shown from here.
    platform::MainExecutor::shared().post([status, message] { status->setLine(message); });
    // The status line is posted whether or not a presenter exists; an empty presenter and a
    // refused notice both end in the log line.
    if (!presenter || !presenter("Lumtara Player", message))
      log("[PlayerLauncher] notifications not authorized — menubar line only");
  };
  return env;
}
}  // namespace quorlin::lumtara
