/*
 * Drives PlayerLauncher through a FakeSystem whose Environment callbacks answer from plain fields
 * and record what the launcher asked for: spawned commands, process queries, notices and log
 * lines. The tests cover which URLs count as a launch request and what happens when a Player
 * already answers. They check that a recent start counts as still starting by the steady clock
 * rather than the wall clock, and that the not-set-up notice is kept from non-administrators. They
 * also cover the dev-recipe and packaged paths with their failure notices, and a second request
 * that comes while the first is still waiting on its ping.
 */
#include "QuorlinAgent/lumtara/PlayerLauncher.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <utility>

#include "support/LogCapture.h"

using namespace quorlin::lumtara;
using namespace std::chrono_literals;
using Outcome = PlayerLauncher::Outcome;

namespace {

// The system as the test sets it: what answers, what is installed, both clocks.
struct FakeSystem {
  // What ping returns; true means a Player is already up, so the launcher activates it instead of
  // starting one.
  bool answers = false;
  bool raises = true;
  std::optional<std::string> packaged;
  bool opens = true;
  std::optional<PlayerRecipe> recipe;
  bool spawns = true;
  // What launchedSinceIsRunning reports; it only matters in the window the
  // ARecentStartCountsAsStillStarting cases mark out.
  bool processRunning = false;
  // Both clocks start at fixed instants and move together through advance; only the setback test
  // moves one alone.
  quorlin::platform::Date wall = quorlin::platform::Date(std::chrono::hours(24 * 20000));
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // Runs inside ping before it answers, so a test can hold one launch in the middle of its ping.
  std::function<void()> duringPing;

  std::vector<std::string> notices;
  std::vector<std::vector<std::string>> spawned;
  std::vector<quorlin::platform::Date> processQueries;
  quorlin::testing::LogCapture log;

  void advance(std::chrono::seconds by) {
    wall += by;
    monotonic += by;
  }

  // Every callback captures this, so the FakeSystem must outlive any launcher built from its
  // environment.
  PlayerLauncher::Environment environment() {
    PlayerLauncher::Environment env;
    env.ping = [this] {
      if (duringPing) duringPing();
      return answers;
    };
    env.activateRunning = [this] { return raises; };
    env.packagedAppURL = [this] { return packaged; };
    env.openApp = [this](const std::string&) { return opens; };
    env.loadRecipe = [this] { return recipe; };
    env.spawnOpen = [this](const std::vector<std::string>& command) {
      spawned.push_back(command);
      return spawns;
    };
    // Records the since argument so a test can check that it is the wall time of the earlier
    // launch.
    env.launchedSinceIsRunning = [this](quorlin::platform::Date since) {
      processQueries.push_back(since);
      return processRunning;
    };
    env.notify = [this](const std::string& message) { notices.push_back(message); };
    env.now = [this] { return wall; };
    env.monotonicNow = [this] { return monotonic; };
    env.log = log.function();
    env.logFilePath = "/tmp/quorlin-shell.log";
    return env;
  }
};

// No editor is given, so the editor path is derived from the engine, as the logged command line
// further down shows.
const PlayerRecipe kRecipe{"/UE", std::nullopt, "/p/Game.uproject", {"http://localhost:5173"}};
const std::string kEntry = "/usr/share/applications/com.quorlin.lumtara-player.desktop";

TEST(PlayerLauncher, LaunchURLs) {
  const std::pair<const char*, bool> cases[] = {
      {"lumtara-player://launch", true},
      {"lumtara-player://launch/", true},
      {"LUMTARA-PLAYER://LAUNCH", true},
      {"lumtara-player://launch?", false},
      {"lumtara-player://launch?x=1", false},
      {"lumtara-player://launch#top", false},
      {"lumtara-player://launch/more", false},
      {"lumtara-player://user@launch", false},
      {"lumtara-player://user:pw@launch", false},
      {"lumtara-player://launch:80", false},
      {"lumtara-player://open", false},
      {"lumtara://launch", false},
      {"lumtara-player:launch", false},
      {"lumtara-player://launch /", false},
      {"", false},
  };
  // Only the bare scheme and host, in any case and with at most one trailing slash, are a launch;
  // a query, fragment, path, user info, port, other host, missing slashes or a space are all
  // refused.
  for (const auto& [url, accepted] : cases) EXPECT_EQ(PlayerLauncher::isLaunchURL(url), accepted) << url;
}

TEST(PlayerLauncher, AnAnsweringPlayerIsActivatedWithoutNotice) {
  FakeSystem system;
  system.packaged = kEntry;
  PlayerLauncher launcher(system.environment());
  EXPECT_EQ(launcher.launch("menubar", false), Outcome::openedPackaged(kEntry));
  system.answers = true;
  system.raises = false;
  // An answering Player counts as activated even when activate finds no process; only the log line
  // tells the two cases apart.
  EXPECT_EQ(launcher.launch("url", false), Outcome::activated());
  EXPECT_TRUE(system.log.contains("[PlayerLauncher] Player already answering; activate found no process"));
  system.raises = true;
  EXPECT_EQ(launcher.launch("url", false), Outcome::activated());
  EXPECT_TRUE(system.log.contains("[PlayerLauncher] Player already answering; activate ok"));
  EXPECT_TRUE(system.notices.empty());
  // The start stays recent: activation does not move it.
  system.answers = false;
  system.advance(5s);
  // Five seconds after the packaged start nothing answers, yet that start still counts as recent.
  EXPECT_EQ(launcher.launch("url", false), Outcome::stillStarting());
}

TEST(PlayerLauncher, ARecentStartCountsAsStillStarting) {
  struct Case {
    std::chrono::seconds after;
    bool processRunning;
    bool stillStarting;
    bool processesLookedAt;
  };
  // Under 15 s a start counts as still starting without looking at processes. From 15 s to 299 s
  // it counts only if a process launched since then runs. From 300 s on processes are not asked
  // and a new start goes ahead. For example, 100 s with a running process gives stillStarting.
  const Case cases[] = {
      {10s, true, true, false},   {14s, false, true, false}, {15s, false, false, true},  {100s, true, true, true},
      {100s, false, false, true}, {299s, true, true, true},  {300s, true, false, false},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.packaged = kEntry;
    PlayerLauncher launcher(system.environment());
    ASSERT_EQ(launcher.launch("url", false), Outcome::openedPackaged(kEntry));
    auto launchedAt = system.wall;
    system.advance(c.after);
    system.processRunning = c.processRunning;
    auto outcome = launcher.launch("url", false);
    EXPECT_EQ(outcome == Outcome::stillStarting(), c.stillStarting) << c.after.count();
    EXPECT_EQ(!system.processQueries.empty(), c.processesLookedAt) << c.after.count();
    if (c.processesLookedAt) {
      // The query asks about processes launched since the first launch's wall time, not since now.
      EXPECT_EQ(system.processQueries.front(), launchedAt);
    }
    if (c.stillStarting) {
      EXPECT_TRUE(system.log.contains("[PlayerLauncher] Player launched " + std::to_string(c.after.count()) +
                                      " s ago is still starting; not launching another"));
    }
  }
}

TEST(PlayerLauncher, TheWallClockSetBackDoesNotHoldBackANewStart) {
  FakeSystem system;
  system.packaged = kEntry;
  PlayerLauncher launcher(system.environment());
  ASSERT_EQ(launcher.launch("url", false), Outcome::openedPackaged(kEntry));
  // Twenty seconds later the wall clock has been put back an hour; no Player runs.
  system.monotonic += 20s;
  system.wall -= 1h;
  // By the steady clock 20 s have passed, beyond the 15 s window, and no process runs, so a fresh
  // start is made even though the wall clock reads an hour earlier than the first launch.
  EXPECT_EQ(launcher.launch("url", false), Outcome::openedPackaged(kEntry));
}

TEST(PlayerLauncher, WithoutPlayerOrRecipeTheNoticeGoesOnlyToAdministrators) {
  for (bool notAdmin : {false, true}) {
    FakeSystem system;
    PlayerLauncher launcher(system.environment());
    // The second argument says the requester is not an administrator: the log line gets a suffix
    // and no notice is sent.
    EXPECT_EQ(launcher.launch("menubar", notAdmin), Outcome::notSetUp());
    std::string line = "[PlayerLauncher] no packaged Player and no recipe — not set up";
    EXPECT_EQ(system.log.lines(), (std::vector<std::string>{"[PlayerLauncher] launch requested (menubar)",
                                                            notAdmin ? line + " (not shown: not an admin)" : line}));
    EXPECT_EQ(system.notices,
              notAdmin ? std::vector<std::string>{}
                       : std::vector<std::string>{
                             "Lumtara Player is not set up on this Mac. Run Tools/lumtara_player.py play once"});
  }
}

TEST(PlayerLauncher, ARecipeStartsTheDevPlayerAndFailuresNotifyAndRetryAtOnce) {
  FakeSystem system;
  system.recipe = kRecipe;
  system.spawns = false;
  PlayerLauncher launcher(system.environment());
  auto message = std::string("could not start the dev Player (see /tmp/quorlin-shell.log)");
  // The notice text is the failure message with the "Lumtara Player: " prefix, and the log line
  // carries the same message.
  EXPECT_EQ(launcher.launch("url", false), Outcome::failed(message));
  EXPECT_EQ(system.notices, std::vector<std::string>{"Lumtara Player: " + message});
  EXPECT_TRUE(system.log.contains("[PlayerLauncher] " + message));

  system.spawns = true;
  // A failed spawn leaves no start that counts as recent, so the very next request spawns again;
  // spawned now holds two commands.
  auto outcome = launcher.launch("url", false);
  EXPECT_EQ(outcome, Outcome::spawnedDev(kRecipe.commandLine()));
  EXPECT_EQ(system.spawned.size(), 2u);
  // The logged command line is commandLine joined by spaces, with the editor derived from the
  // engine directory.
  EXPECT_TRUE(system.log.contains(
      "[PlayerLauncher] starting dev Player: /UE/Engine/Binaries/Linux/UnrealEditor /p/Game.uproject -game -windowed "
      "-ResX=1600 -ResY=900 -LumtaraAllowOrigin=http://localhost:5173"));

  FakeSystem packaged;
  packaged.packaged = kEntry;
  packaged.opens = false;
  PlayerLauncher other(packaged.environment());
  // Here the log line about opening is written before the open fails, and the failure is both
  // returned and sent as a notice.
  EXPECT_EQ(other.launch("url", false), Outcome::failed("could not open the packaged Player at " + kEntry));
  EXPECT_EQ(packaged.notices,
            std::vector<std::string>{"Lumtara Player: could not open the packaged Player at " + kEntry});
  EXPECT_TRUE(packaged.log.contains("[PlayerLauncher] opening packaged Player at " + kEntry));
}

TEST(PlayerLauncher, ARequestWhileAnotherWaitsForItsPingReturnsAtOnce) {
  FakeSystem system;
  system.packaged = kEntry;
  std::promise<void> pinging;
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  bool firstPing = true;
  system.duringPing = [&] {
    // std::exchange lets only the first ping block; any later ping runs through at once.
    if (!std::exchange(firstPing, false)) return;
    pinging.set_value();
    answered.wait();
  };
  PlayerLauncher launcher(system.environment());
  auto first = std::async(std::launch::async, [&] { return launcher.launch("menubar", false); });
  // Waiting here makes sure the first request is inside its ping before the second one is made.
  pinging.get_future().wait();
  // The second request neither waits for the first nor starts another launch.
  EXPECT_EQ(launcher.launch("url", false), Outcome::stillStarting());
  EXPECT_TRUE(
      system.log.contains("[PlayerLauncher] another request is already starting the Player; not launching another"));
  answer.set_value();
  EXPECT_EQ(first.get(), Outcome::openedPackaged(kEntry));
}

}  // namespace
