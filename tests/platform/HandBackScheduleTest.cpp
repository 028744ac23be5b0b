#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "QuorlinAgent/platform/HandBackSchedule.h"

namespace quorlin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = HandBackSchedule::Clock;

// A moment `offset` into a test's own timeline, far from the clock's epoch.
Clock::time_point at(Clock::duration offset) { return Clock::time_point(24h) + offset; }

struct Case {
  const char* name;
  std::vector<Clock::duration> workEnds;  // in order, each told to the schedule
  Clock::duration look;                   // when its owner looks
  bool due;
};

// The agent's bounds: ten seconds of quiet, a minute after a burst's first work at the latest.
TEST(HandBackScheduleTest, TheHandBackComesOnceQuietOrAMinuteAfterTheBurstBeganWhateverRuns) {
  const Case cases[] = {
      {"no work, nothing to give back", {}, 600s, false},
      {"a call, then less than the quiet", {0s}, 9s, false},
      {"a call, then the quiet", {0s}, 10s, true},
      {"a series, quiet counted from its last call", {0s, 4s, 8s}, 17s, false},
      {"a series, then the quiet", {0s, 4s, 8s}, 18s, true},
      {"a poll every 3 s, before the minute",
       {0s, 3s, 6s, 9s, 12s, 15s, 18s, 21s, 24s, 27s, 30s, 33s, 36s, 39s, 42s, 45s, 48s, 51s, 54s, 57s},
       59s,
       false},
      {"a poll every 3 s, a minute after its first call",
       {0s, 3s, 6s, 9s, 12s, 15s, 18s, 21s, 24s, 27s, 30s, 33s, 36s, 39s, 42s, 45s, 48s, 51s, 54s, 57s, 60s},
       60s,
       true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    HandBackSchedule schedule;
    Clock::time_point lastWork{};
    for (auto end : each.workEnds) {
      schedule.workEnded(at(end));
      lastWork = at(end);
    }
    const auto due = schedule.dueAt(lastWork);
    EXPECT_EQ(due.has_value() && *due <= at(each.look), each.due);
    EXPECT_EQ(schedule.take(at(each.look), lastWork), each.due);
  }
}

// Only the first work after a hand-back asks its owner to look again; a hand-back taken waits
// for new work, and the minute then counts from that work.
TEST(HandBackScheduleTest, AHandBackTakenWaitsForNewWorkAndCountsItsMinuteFromIt) {
  HandBackSchedule schedule(10s, 60s);
  EXPECT_FALSE(schedule.dueAt(at(0s)));
  EXPECT_TRUE(schedule.workEnded(at(0s)));
  EXPECT_FALSE(schedule.workEnded(at(1s)));
  EXPECT_EQ(schedule.dueAt(at(1s)), at(11s));
  ASSERT_TRUE(schedule.take(at(11s), at(1s)));
  EXPECT_FALSE(schedule.take(at(100s), at(1s)));
  EXPECT_FALSE(schedule.dueAt(at(1s)));

  EXPECT_TRUE(schedule.workEnded(at(100s)));
  EXPECT_EQ(schedule.dueAt(at(155s)), at(160s));
  EXPECT_FALSE(schedule.take(at(159s), at(155s)));
  EXPECT_TRUE(schedule.take(at(160s), at(158s)));
}

// A hand-back that kept heaps for the next large call is due again when their time is up, work
// or none, and earlier when work asks for one first.
TEST(HandBackScheduleTest, AHandBackThatKeptHeapsIsDueAgainWhenTheirTimeIsUp) {
  HandBackSchedule schedule(10s, 60s);
  schedule.workEnded(at(0s));
  ASSERT_TRUE(schedule.take(at(10s), at(0s)));
  schedule.again(at(60s));
  EXPECT_EQ(schedule.dueAt(at(0s)), at(60s));
  EXPECT_FALSE(schedule.take(at(59s), at(0s)));
  ASSERT_TRUE(schedule.take(at(60s), at(0s)));
  EXPECT_FALSE(schedule.dueAt(at(0s)));

  schedule.again(at(130s));
  schedule.workEnded(at(100s));
  EXPECT_EQ(schedule.dueAt(at(100s)), at(110s));
  ASSERT_TRUE(schedule.take(at(110s), at(100s)));
  EXPECT_FALSE(schedule.dueAt(at(100s))) << "the hand-back taken gave back what the one before kept";
}

}  // namespace
}  // namespace quorlin::platform
