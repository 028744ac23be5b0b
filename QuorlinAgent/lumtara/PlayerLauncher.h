#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/lumtara/PlayerRecipe.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Log.h"

namespace quorlin::lumtara {

// Starts the Lumtara Player, or brings a running one forward: the packaged Player (the desktop
// entry "com.quorlin.lumtara-player.desktop") when it is installed, otherwise the dev Player
// that the recipe describes. A running Player answers GET "/lumtara/ping" on 127.0.0.1:17801.
// Failures reach the user as notices and the Player status line.
//
// One launch request at a time: a request while another is under way answers stillStarting at
// once. The lock guards only the launcher's own fields and is never held while the environment
// works; launch() blocks for the ping (up to 1.5 s), so callers keep it off the main thread.
// Every contact with the system goes through the Environment, so the decision can be exercised
// with stand-ins.
//
//   PlayerLauncher launcher(livePlayerEnvironment(PlayerLiveOptions::system(config.playerPort), status, notices));
//   auto outcome = launcher.launch("url", !account.isAdminClaim());
class PlayerLauncher {
 public:
  struct Outcome {
    enum class Case { openedPackaged, spawnedDev, failed, activated, stillStarting, notSetUp };
    Case kind = Case::failed;
    std::string path;                    // openedPackaged: the desktop entry opened
    std::vector<std::string> arguments;  // spawnedDev: the command started
    std::string message;                 // failed: the message without prefix

    static Outcome openedPackaged(std::string path) { return {Case::openedPackaged, std::move(path), {}, {}}; }
    static Outcome spawnedDev(std::vector<std::string> arguments) {
      return {Case::spawnedDev, {}, std::move(arguments), {}};
    }
    static Outcome failed(std::string message) { return {Case::failed, {}, {}, std::move(message)}; }
    static Outcome activated() { return {Case::activated, {}, {}, {}}; }
    static Outcome stillStarting() { return {Case::stillStarting, {}, {}, {}}; }
    static Outcome notSetUp() { return {Case::notSetUp, {}, {}, {}}; }
    bool operator==(const Outcome&) const = default;
  };

  // The system operations, each callable from any thread.
  struct Environment {
    std::function<bool()> ping;                                      // a Player answers its ping
    std::function<bool()> activateRunning;                           // a running Player was raised
    std::function<std::optional<std::string>()> packagedAppURL;      // the packaged Player's entry
    std::function<bool(const std::string&)> openApp;                 // the entry was launched
    std::function<std::optional<PlayerRecipe>()> loadRecipe;         // the usable recipe
    std::function<bool(const std::vector<std::string>&)> spawnOpen;  // the dev command started
    // A Player process launched no earlier than 5 s before the date is running.
    std::function<bool(platform::Date)> launchedSinceIsRunning;
    std::function<void(const std::string&)> notify;  // a notice to the user
    platform::Now now;                               // wall-clock time, for the process test
    // The time since the last start is measured on this clock, which setting the wall clock
    // back does not move.
    std::function<std::chrono::steady_clock::time_point()> monotonicNow;
    platform::LogFunction log;
    std::string logFilePath;  // named in the dev Player's failure notice
  };

  static constexpr const char* kNotSetUpNotice =
      "Lumtara Player is not set up on this Mac. Run Tools/lumtara_player.py play once";

  explicit PlayerLauncher(Environment env);
  PlayerLauncher(const PlayerLauncher&) = delete;
  PlayerLauncher& operator=(const PlayerLauncher&) = delete;

  // "lumtara-player://launch" (scheme and host in any case, an optional "/"), with no query
  // (even an empty one), fragment, user, password or port.
  static bool isLaunchURL(std::string_view url);

  // Never throws; every failure is an outcome. `reason` only goes to the log; `notAdmin` keeps
  // the not-set-up notice from the user.
  Outcome launch(const std::string& reason, bool notAdmin);

 private:
  Outcome fail(const std::string& message);
  Outcome decide(bool notAdmin);

  Environment env_;
  std::mutex mutex_;
  bool inFlight_ = false;
  std::optional<platform::Date> lastLaunch_;
  std::optional<std::chrono::steady_clock::time_point> lastLaunchMonotonic_;
};

}  // namespace quorlin::lumtara
