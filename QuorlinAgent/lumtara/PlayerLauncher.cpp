/*
 * Launch requests go through one serialising flag. launch() claims inFlight_, runs decide()
 * without the lock and clears the flag on both exits. decide() tries, in order, to activate a
 * Player that answers its ping, to wait out a recent launch, to open the packaged Player and to
 * spawn the dev recipe. Only a successful open or spawn records the launch times, on both the wall
 * and the monotonic clock. fail() turns an open or spawn failure into a log line, a user notice
 * and a failed outcome.
 */
#include "QuorlinAgent/lumtara/PlayerLauncher.h"

#include <cmath>

#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::lumtara {

namespace {

constexpr const char* kPrefix = "[PlayerLauncher] ";
// Within 15 s of the last launch the Player counts as starting without any check. Up to 300 s it
// counts only while launchedSinceIsRunning finds the process. So 40 s with the process found
// answers stillStarting, and 40 s without it launches again.
constexpr double kAlwaysStartingSeconds = 15;
constexpr double kMaybeStartingSeconds = 300;

// Used only for the log: {"python3", "play.py"} becomes "python3 play.py".
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += " ";
    text += part;
  }
  return text;
}

}  // namespace

PlayerLauncher::PlayerLauncher(Environment env) : env_(std::move(env)) {}

bool PlayerLauncher::isLaunchURL(std::string_view url) {
  if (!platform::isURLText(url)) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  if (platform::asciiLowercased(url.substr(0, colon)) != "lumtara-player") return false;
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // Any "?" or "#" after the scheme fails the URL, so even an empty query or fragment is refused.
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // A user, a password or a port has no place in the launch URL.
  if (authority.find_first_of("@:[") != std::string_view::npos) return false;
  if (platform::asciiLowercased(authority) != "launch") return false;
  return path.empty() || path == "/";
}

PlayerLauncher::Outcome PlayerLauncher::launch(const std::string& reason, bool notAdmin) {
  env_.log(std::string(kPrefix) + "launch requested (" + reason + ")");
  {
    std::lock_guard lock(mutex_);
    if (inFlight_) {
      env_.log(std::string(kPrefix) + "another request is already starting the Player; not launching another");
      return Outcome::stillStarting();
    }
    inFlight_ = true;
  }
  // A placeholder that decide() always overwrites when it returns.
  Outcome outcome = Outcome::failed("");
  try {
    outcome = decide(notAdmin);
  } catch (...) {
    std::lock_guard lock(mutex_);
    inFlight_ = false;
    throw;
  }
  std::lock_guard lock(mutex_);
  inFlight_ = false;
  return outcome;
}

PlayerLauncher::Outcome PlayerLauncher::decide(bool notAdmin) {
  // A Player that answers is activated whatever the last launch time, and even when activation
  // finds no process the outcome is activated.
  if (env_.ping()) {
    bool raised = env_.activateRunning();
    env_.log(std::string(kPrefix) + "Player already answering; activate " + (raised ? "ok" : "found no process"));
    return Outcome::activated();
  }

  std::optional<platform::Date> lastLaunch;
  std::optional<std::chrono::steady_clock::time_point> lastLaunchMonotonic;
  {
    std::lock_guard lock(mutex_);
    lastLaunch = lastLaunch_;
    lastLaunchMonotonic = lastLaunchMonotonic_;
  }
  if (lastLaunch && lastLaunchMonotonic) {
    double elapsed = std::chrono::duration<double>(env_.monotonicNow() - *lastLaunchMonotonic).count();
    if (elapsed < kAlwaysStartingSeconds ||
        (elapsed < kMaybeStartingSeconds && env_.launchedSinceIsRunning(*lastLaunch))) {
      env_.log(std::string(kPrefix) + "Player launched " + std::to_string(static_cast<long long>(std::trunc(elapsed))) +
               " s ago is still starting; not launching another");
      return Outcome::stillStarting();
    }
  }

  // Runs only after a successful open or spawn, so a failed attempt does not start the waiting
  // window.
  auto recordLaunch = [&] {
    std::lock_guard lock(mutex_);
    lastLaunch_ = env_.now();
    lastLaunchMonotonic_ = env_.monotonicNow();
  };

  if (auto packaged = env_.packagedAppURL()) {
    env_.log(std::string(kPrefix) + "opening packaged Player at " + *packaged);
    if (!env_.openApp(*packaged)) return fail("could not open the packaged Player at " + *packaged);
    recordLaunch();
    return Outcome::openedPackaged(*packaged);
  }

  auto recipe = env_.loadRecipe();
  if (!recipe) {
    // The not-set-up case is always logged; only admins also get the notice.
    env_.log(std::string(kPrefix) + "no packaged Player and no recipe — not set up" +
             (notAdmin ? " (not shown: not an admin)" : ""));
    if (!notAdmin) env_.notify(kNotSetUpNotice);
    return Outcome::notSetUp();
  }

  auto command = recipe->commandLine();
  env_.log(std::string(kPrefix) + "starting dev Player: " + joined(command));
  if (!env_.spawnOpen(command)) return fail("could not start the dev Player (see " + env_.logFilePath + ")");
  recordLaunch();
  return Outcome::spawnedDev(command);
}

PlayerLauncher::Outcome PlayerLauncher::fail(const std::string& message) {
  // The log and the notice carry different prefixes, while the outcome keeps the bare message.
  env_.log(kPrefix + message);
  env_.notify("Lumtara Player: " + message);
  return Outcome::failed(message);
}

}  // namespace quorlin::lumtara
