/*
 * Checks the recorder that turns tool calls into a status snapshot: record takes a tool name, a
 * time and a failure flag, and snapshot takes a connection count and the current time. Only
 * successes set the last call, every call refreshes the namespace cut from the name, and failures
 * are counted within an hour of the snapshot's time.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/mcp/MCPStatusRecorder.h"

using namespace quorlin::mcp;
using namespace std::chrono_literals;

namespace {

// Every test measures from this one instant, so the hour window below reads as plain offsets.
const Date ten = Date{} + std::chrono::hours(490000);  // some day at 10:00:00

TEST(MCPStatusRecorder, FreshRecorderGivesTheEmptySnapshot) {
  MCPStatusRecorder recorder;
  EXPECT_EQ(recorder.snapshot(0, ten), MCPStatusSnapshot::empty);
}

TEST(MCPStatusRecorder, SuccessSetsLastCallAndNamespace) {
  MCPStatusRecorder recorder;
  recorder.record("gravellion_list_sheets", ten, false);
  auto snapshot = recorder.snapshot(3, ten);
  EXPECT_EQ(snapshot.lastToolCall, (MCPStatusSnapshot::LastToolCall{"gravellion_list_sheets", ten}));
  EXPECT_EQ(snapshot.namespaceLastSeen, (std::map<std::string, Date>{{"gravellion", ten}}));
  EXPECT_EQ(snapshot.activeConnectionCount, 3);
  EXPECT_EQ(snapshot.errorsInLastHour, 0);
}

TEST(MCPStatusRecorder, FailureCountsButLeavesLastCall) {
  MCPStatusRecorder recorder;
  recorder.record("lumtara_get_scene", ten, true);
  auto snapshot = recorder.snapshot(0, ten);
  EXPECT_FALSE(snapshot.lastToolCall.has_value());
  EXPECT_EQ(snapshot.errorsInLastHour, 1);
  EXPECT_EQ(snapshot.namespaceLastSeen.at("lumtara"), ten);
}

TEST(MCPStatusRecorder, NamespaceTimeNeverMovesBackAndOddNamesAreHandled) {
  MCPStatusRecorder recorder;
  recorder.record("a_x", ten, false);
  recorder.record("a_y", ten - 5s, false);
  recorder.record("plain", ten, false);
  recorder.record("_lead", ten, false);
  auto snapshot = recorder.snapshot(0, ten);
  // The namespace is the text before the underscore: "plain" has none and adds nothing, "_lead"
  // adds the empty one, and the earlier time of a_y leaves "a" at ten.
  EXPECT_EQ(snapshot.namespaceLastSeen, (std::map<std::string, Date>{{"a", ten}, {"", ten}}));
  EXPECT_EQ(snapshot.lastToolCall->name, "_lead");
}

TEST(MCPStatusRecorder, ErrorsOfTheLastHourAreCountedAtTheBoundary) {
  MCPStatusRecorder recorder;
  recorder.record("t_a", ten, true);
  // An error exactly one hour old still counts; one millisecond older, it does not.
  EXPECT_EQ(recorder.snapshot(0, ten + 1h).errorsInLastHour, 1);
  EXPECT_EQ(recorder.snapshot(0, ten + 1h + 1ms).errorsInLastHour, 0);

  recorder.record("t_a", ten + 30min, true);
  recorder.record("t_a", ten + 1h + 1s, true);  // trims the 10:00:00 entry
  EXPECT_EQ(recorder.snapshot(0, ten + 1h + 1s).errorsInLastHour, 2);
  // Recording at 11:00:01 dropped the 10:00:00 entry, so asking at 10:00:00 afterwards counts only
  // the 10:30:00 and 11:00:01 entries.
  EXPECT_EQ(recorder.snapshot(0, ten).errorsInLastHour, 2) << "the trimmed entry is gone for good";
}

}  // namespace
