/*
 * Checks the deadlines ConnectionDeadlines derives for a StreamConnection: when it may be evicted
 * to make room, when it is given up, and when its peer's taken bytes are next looked at. Each test
 * builds connections in memory from one fixed accept time and one rule set, then compares the
 * answer for each named case against an exact expected time or nullopt. A nullopt expectation
 * means no deadline applies in that state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuorlinAgent/net/ConnectionDeadlines.h"

using namespace quorlin::net;
using namespace std::chrono_literals;

namespace {

// A fixed accept time one hour into the listener clock, so each expected time is a plain offset
// from it.
const ListenerClock::time_point kAccepted{std::chrono::hours(1)};

// Every expected time below is traced from these numbers: 30 s idle, 10 s for a head, 1 s for a
// head at the cap, 1,000 bytes a second after a 5 s grace, and 2 s of linger.
ConnectionDeadlines::Rules httpRules() {
  ConnectionDeadlines::Rules rules;
  rules.idleTimeout = 30s;
  rules.headTimeout = 10s;
  rules.headTimeoutAtCap = 1s;
  rules.minimumBodyRate = MinimumRate{1000, 5s};
  rules.lingerTime = 2s;
  return rules;
}

// A connection accepted at kAccepted, last heard from `quiet` later.
StreamConnection accepted(std::chrono::milliseconds quiet = 0ms) {
  StreamConnection connection;
  connection.acceptedAt = kAccepted;
  connection.lastActivity = kAccepted + quiet;
  return connection;
}

TEST(ConnectionDeadlinesTest, OnlyAHeadStillArrivingPastItsDeadlineAtTheCapMayMakeRoom) {
  struct Case {
    std::string name;
    ConnectionDeadlines::Rules rules;
    StreamConnection connection;
    std::optional<ListenerClock::time_point> evictableFrom;
  };
  auto noCapDeadline = httpRules();
  // Without a head deadline at the cap, a head still arriving is evictable from the moment it was
  // accepted.
  noCapDeadline.headTimeoutAtCap.reset();
  auto noHead = httpRules();
  noHead.headTimeout.reset();
  auto pastHead = accepted();
  pastHead.sendingHead = false;
  auto answering = accepted();
  auto request = std::make_shared<DispatchedRequest>();
  request->key = 1;
  answering.requests.add(request);
  auto paused = accepted();
  paused.state = ConnectionState::paused;

  std::vector<Case> cases;
  // headTimeoutAtCap is 1 s, so the head becomes evictable 1 s after accept.
  cases.push_back({"head still arriving", httpRules(), accepted(), kAccepted + 1s});
  cases.push_back({"no deadline at the cap", noCapDeadline, accepted(), kAccepted});
  cases.push_back({"a protocol without heads", noHead, accepted(), std::nullopt});
  // The remaining cases expect no eviction time: the head is done, a request is in flight, or the
  // connection is paused.
  cases.push_back({"past its head", httpRules(), std::move(pastHead), std::nullopt});
  cases.push_back({"its request answering", httpRules(), std::move(answering), std::nullopt});
  cases.push_back({"waiting for its reply", httpRules(), std::move(paused), std::nullopt});
  for (const auto& c : cases)
    EXPECT_EQ(ConnectionDeadlines(c.rules).evictableFrom(c.connection), c.evictableFrom) << c.name;
}

TEST(ConnectionDeadlinesTest, GivenUpAtTheEarliestOfItsDeadlines) {
  struct Case {
    std::string name;
    StreamConnection connection;
    std::optional<ListenerClock::time_point> givenUpAt;
  };
  auto body = [](std::uint64_t bytes, std::chrono::milliseconds quiet) {
    auto connection = accepted(quiet);
    connection.sendingHead = false;
    connection.bodySince = kAccepted;
    connection.bodyBytes = bytes;
    return connection;
  };
  auto closing = accepted(3s);
  closing.state = ConnectionState::closing;
  auto lingering = accepted();
  lingering.state = ConnectionState::lingering;
  lingering.lingerSince = kAccepted + 4s;
  auto paused = accepted();
  paused.state = ConnectionState::paused;
  auto waitingForItsShare = accepted();
  waitingForItsShare.requests.refuse();
  // Past the listener's held bound, its body half read, waiting for its turn to be read.
  auto waitingForItsTurn = body(100, 1s);
  waitingForItsTurn.turnAwaitedSince = kAccepted + 1s;
  // Past the stop's bound, owed a reply its peer last took a byte of 4 s after accept.
  auto delivering = [](ConnectionState state, bool owed) {
    auto connection = accepted();
    connection.state = state;
    connection.delivering = true;
    connection.untakenSince = kAccepted + 4s;
    if (owed) connection.output.append("reply\n");
    return connection;
  };

  std::vector<Case> cases;
  // The head deadline counts from accept, not from the last activity: 0 + 10 s, even though the
  // peer spoke at 5 s.
  cases.push_back({"head: its deadline from accept", accepted(5s), kAccepted + 10s});
  // 100 bytes earn 0.1 s at 1,000 a second, less than the 5 s grace, so the grace sets the
  // deadline.
  cases.push_back({"body: the grace before the rate counts", body(100, 1s), kAccepted + 5s});
  // 20,000 bytes at 1,000 a second last 20 s from the head's end, unless 30 s of silence come first.
  cases.push_back({"body: what its bytes earned", body(20'000, 1s), kAccepted + 20s});
  // 60,000 bytes would earn 60 s, but the silence bound comes first: last heard at 2 s, plus 30 s,
  // is 32 s.
  cases.push_back({"body: silence first", body(60'000, 2s), kAccepted + 32s});
  // A closing connection is held to its idle time from its last activity: 3 s + 30 s = 33 s.
  cases.push_back({"final reply the peer stops taking", std::move(closing), kAccepted + 33s});
  // Lingering from 4 s, plus the 2 s linger time, gives 6 s.
  cases.push_back({"lingering", std::move(lingering), kAccepted + 6s});
  cases.push_back({"waiting for its reply", std::move(paused), std::nullopt});
  cases.push_back({"requests waiting for their turn", std::move(waitingForItsShare), std::nullopt});
  // Without the wait for its turn, this body would be given up at its 5 s grace; waiting, it has
  // no deadline.
  cases.push_back({"held back for its turn to be read", std::move(waitingForItsTurn), std::nullopt});
  // The peer last took a byte at 4 s; the test expects the stall bound to add 30 s, giving 34 s.
  cases.push_back({"delivering: the stall bound from the last byte taken", delivering(ConnectionState::paused, true),
                   kAccepted + 34s});
  // Its idle time runs from last activity at 0 s, giving 30 s, which is earlier than the 34 s
  // stall bound, so 30 s wins.
  cases.push_back({"delivering a final reply: the earlier of its idle time and the stall bound",
                   delivering(ConnectionState::closing, true), kAccepted + 30s});
  cases.push_back({"delivering, owed nothing more", delivering(ConnectionState::paused, false), std::nullopt});
  ConnectionDeadlines deadlines(httpRules());
  for (const auto& c : cases) EXPECT_EQ(deadlines.givenUpAt(c.connection), c.givenUpAt) << c.name;
}

// Past the stop's bound, what a peer owed replies has taken out of its socket is looked at ten
// times a stall bound, from the later of its last byte taken and the last look; never while the
// stall bound does not count.
TEST(ConnectionDeadlinesTest, WhatAPeerTakesIsLookedAtOnlyWhileTheStallBoundCounts) {
  struct Case {
    std::string name;
    StreamConnection connection;
    std::optional<ListenerClock::time_point> lookAt;
  };
  auto owed = [](ListenerClock::time_point lastTaken, ListenerClock::time_point lookedAt) {
    auto connection = accepted();
    connection.state = ConnectionState::paused;
    connection.delivering = true;
    connection.output.append("reply\n");
    connection.untakenSince = lastTaken;
    connection.takenLookedAt = lookedAt;
    return connection;
  };
  auto serving = owed(kAccepted, kAccepted);
  serving.delivering = false;
  auto lingering = owed(kAccepted, kAccepted);
  lingering.state = ConnectionState::lingering;
  auto paidUp = owed(kAccepted, kAccepted);
  paidUp.output.clear();

  std::vector<Case> cases;
  // A 30 s stall bound looked at ten times gives a 3 s step; never looked at, the step counts from
  // the last byte: 1 s + 3 s = 4 s.
  cases.push_back({"never looked at", owed(kAccepted + 1s, {}), kAccepted + 4s});
  // The look at 7 s is later than the byte at 1 s, so 7 s + 3 s = 10 s.
  cases.push_back({"looked at since its last byte", owed(kAccepted + 1s, kAccepted + 7s), kAccepted + 10s});
  // The byte at 8 s is later than the look at 7 s, so 8 s + 3 s = 11 s.
  cases.push_back({"a byte taken since the last look", owed(kAccepted + 8s, kAccepted + 7s), kAccepted + 11s});
  cases.push_back({"before the stop's bound", std::move(serving), std::nullopt});
  cases.push_back({"lingering", std::move(lingering), std::nullopt});
  cases.push_back({"owed nothing more", std::move(paidUp), std::nullopt});
  auto rules = httpRules();
  // httpRules leaves stalledReader unset, so it is set here to make the look step 3 s.
  rules.stalledReader = 30s;
  ConnectionDeadlines deadlines(rules);
  for (const auto& c : cases) EXPECT_EQ(deadlines.takenLookAt(c.connection), c.lookAt) << c.name;
}

}  // namespace
