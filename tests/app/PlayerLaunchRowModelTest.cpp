/*
 * Tests the Lumtara Player launch row. Pressing clears the line, marks the row busy and queues one
 * launch on a background queue. Once that job runs and the loop drains, the line shows the
 * outcome. Outcomes that start the Player keep the row busy for 60 seconds of the manual clock and
 * then hand the line back to the status. A raised Player or a missing setup frees the row at once.
 */
#include <gtest/gtest.h>

#include <deque>

#include "QuorlinAgent/app/PlayerLaunchRowModel.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "support/ManualMainTimer.h"

using namespace std::chrono_literals;
using quorlin::app::PlayerLaunchRowModel;
using quorlin::lumtara::PlayerLauncher;
using quorlin::lumtara::PlayerLaunchStatus;
using Outcome = quorlin::lumtara::PlayerLauncher::Outcome;

namespace {

TEST(PlayerLaunchRowModelTest, OutcomesSetTheLineAndTheBusyTime) {
  const std::string notSetUp = std::string("Lumtara Player: ") + PlayerLauncher::kNotSetUpNotice;
  struct Case {
    const char* what;
    Outcome outcome;
    std::optional<std::string> noticeDuringLaunch;  // what the launcher's notice writes
    std::optional<std::string> noticeDuringWait;
    std::optional<std::string> lineAfterLaunch;
    bool busyAfterLaunch;
    std::optional<std::string> lineAfterWait;
  } cases[] = {
      {"packaged Player opened",
       Outcome::openedPackaged("/x.desktop"),
       {},
       {},
       "Starting the Lumtara Player\u2026",
       true,
       std::nullopt},
      {"dev Player spawned",
       Outcome::spawnedDev({"open"}),
       {},
       {},
       "Starting the Lumtara Player\u2026",
       true,
       std::nullopt},
      {"a start under way",
       Outcome::stillStarting(),
       {},
       {},
       "Lumtara Player is still starting\u2026",
       true,
       std::nullopt},
      {"a notice replaced the progress",
       Outcome::openedPackaged("/x.desktop"),
       {},
       "Lumtara Player: crashed",
       "Starting the Lumtara Player\u2026",
       true,
       "Lumtara Player: crashed"},
      {"running Player raised", Outcome::activated(), {}, {}, std::nullopt, false, std::nullopt},
      {"not set up", Outcome::notSetUp(), notSetUp, {}, notSetUp, false, notSetUp},
  };
  for (const auto& c : cases) {
    // A fresh loop, clock and status per case keep timers and lines from leaking between cases.
    auto loop = std::make_shared<quorlin::platform::PlainMainLoop>();
    quorlin::platform::MainExecutor::setShared(loop);
    quorlin::testing::ManualMainTimer clock;
    PlayerLaunchStatus status;
    // Seeds a line so the test can see that a press clears it.
    status.setLine("an earlier notice");
    std::deque<std::function<void()>> background;
    int launches = 0;
    auto row = PlayerLaunchRowModel::make(
        status,
        [&] {
          ++launches;
          // Simulates the launcher writing its own notice while launching, as happens when the
          // Player is not set up.
          if (c.noticeDuringLaunch) status.setLine(c.noticeDuringLaunch);
          return c.outcome;
        },
        [&](std::function<void()> job) { background.push_back(std::move(job)); }, clock.timer());
    row->press();
    EXPECT_TRUE(row->busy()) << c.what;
    EXPECT_FALSE(row->line()) << c.what;  // a click first clears the line
    // The second press while busy is ignored: only one background job is queued and the launcher
    // runs once.
    row->press();                         // ignored while busy
    ASSERT_EQ(background.size(), 1u);
    background.front()();
    loop->drain();
    EXPECT_EQ(row->line(), c.lineAfterLaunch) << c.what;
    EXPECT_EQ(row->busy(), c.busyAfterLaunch) << c.what;
    // At 59 s a starting launch is still busy; at 60 s it is not. The progress line then gives way
    // to any notice set during the wait, or to none.
    clock.advance(59s);
    if (c.noticeDuringWait) status.setLine(c.noticeDuringWait);
    EXPECT_EQ(row->busy(), c.busyAfterLaunch) << c.what;
    clock.advance(1s);
    EXPECT_FALSE(row->busy()) << c.what;
    EXPECT_EQ(row->line(), c.lineAfterWait) << c.what;
    EXPECT_EQ(launches, 1) << c.what;
  }
}

}  // namespace
