// The connection's moves, row by row, on connections made in memory: no socket, no loop, no lock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/net/ConnectionMoves.h"

using namespace quorlin::net;
using namespace std::chrono_literals;

namespace {

const ListenerClock::time_point kNow{std::chrono::hours(1)};

ConnectionMoves::Rules rules(bool answersWhileDraining) {
  ConnectionMoves::Rules rules;
  rules.maxRequestsInFlight = 2;
  rules.maxWaitingInputBytes = 100;
  rules.maxUnsentBytes = 10;
  rules.answersWhileDraining = answersWhileDraining;
  rules.peerLeavingCancels = !answersWhileDraining;
  return rules;
}

// A connection in `state`, with what it is owed and what it owes made by the calls below.
struct Made {
  StreamConnection connection;
  explicit Made(ConnectionState state = ConnectionState::reading) { connection.state = state; }
  Made& request() {
    auto request = std::make_shared<DispatchedRequest>();
    request->key = connection.inFlight() + 1;
    connection.requests.add(request);
    return *this;
  }
  Made& queued(std::size_t bytes = 1) {
    connection.output.append(std::string(bytes, 'r'));
    return *this;
  }
  Made& held(std::size_t bytes) {
    connection.inputHeld = bytes;
    return *this;
  }
  Made& ending() {
    connection.draining = true;
    return *this;
  }
  Made& inputEnded() {
    connection.inputEnded = true;
    return *this;
  }
  Made& linesWait() {
    connection.requests.refuse();
    return *this;
  }
};

TEST(ConnectionMovesTest, WhetherAConnectionIsReadIsItsStateItsShareAndItsBounds) {
  struct Case {
    std::string name;
    Made made;
    bool wantsInput;
    bool heldRoom = true;
  };
  std::vector<Case> cases;
  cases.push_back({"reading", Made(), true});
  // Past the listener's ledger a connection waits, what its peer sends staying in its socket.
  cases.push_back({"reading, older connections at the held bound", Made(), false, false});
  cases.push_back({"at its share, lines waiting below their bound, older connections at the held bound",
                   std::move(Made().request().request().held(99)), false, false});
  // Its replies count as what it holds rather than stopping its input: a peer that writes before it
  // reads finishes its write, within the lines it may have waiting.
  cases.push_back({"more replies untaken than the bound", std::move(Made().queued(11)), true});
  cases.push_back({"more replies untaken than the bound, lines waiting below their bound",
                   std::move(Made().queued(11).linesWait().held(99)), true});
  cases.push_back({"more replies untaken than the bound, lines waiting up to their bound",
                   std::move(Made().queued(11).linesWait().held(100)), false});
  // Lines being refused wait unhanded for their refusals' window: nothing more is read meanwhile.
  cases.push_back({"being ended, its refusals past their window", std::move(Made().queued(11).ending()), false});
  cases.back().made.connection.refusalsWait = true;
  cases.push_back(
      {"at its share, lines waiting below their bound", std::move(Made().request().request().held(99)), true});
  cases.push_back(
      {"at its share, lines waiting up to their bound", std::move(Made().request().request().held(100)), false});
  cases.push_back({"ending at its share", std::move(Made().request().request().held(100).ending()), true});
  cases.push_back({"its input ended", std::move(Made().request().inputEnded()), false});
  cases.push_back({"a resume owed", Made(), false});
  cases.back().made.connection.requests.refuse();
  cases.back().made.connection.requests.resumeOwed(true);
  cases.push_back({"paused", Made(ConnectionState::paused), false});
  cases.push_back({"closing", Made(ConnectionState::closing), true});
  cases.push_back({"closing, its input ended", std::move(Made(ConnectionState::closing).inputEnded()), false});
  cases.push_back({"lingering", Made(ConnectionState::lingering), true});
  // A peer that has gone is read as any other, within its share of one request and the ledger.
  cases.push_back({"gone, nothing waiting", Made(), true});
  cases.push_back({"gone, nothing waiting, older connections at the held bound", Made(), false, false});
  cases.push_back({"gone, a request in flight, an unfinished line", std::move(Made().request().held(99)), true});
  cases.push_back({"gone, a request in flight, lines waiting up to their bound",
                   std::move(Made().request().linesWait().held(100)), false});
  cases.push_back({"gone, a line waiting", std::move(Made().request().linesWait()), true});
  cases.push_back({"gone, being ended, a line waiting", std::move(Made().request().linesWait().ending()), true});
  cases.push_back({"gone, its input ended", std::move(Made().inputEnded()), false});
  for (auto& c : cases) c.made.connection.peerGone = c.name.starts_with("gone");
  ConnectionMoves moves(rules(true));
  for (const auto& c : cases) EXPECT_EQ(moves.wantsInput(c.made.connection, c.heldRoom), c.wantsInput) << c.name;
}

TEST(ConnectionMovesTest, ReadBytesCountOnlyWhileReadingAndTheProtocolsLookMayPauseIt) {
  Made reading;
  reading.connection.bodySince = kNow - 1s;
  EXPECT_TRUE(ConnectionMoves::read(reading.connection, 5, kNow));
  EXPECT_EQ(reading.connection.lastActivity, kNow);
  EXPECT_EQ(reading.connection.inputHeld, 5u);
  EXPECT_EQ(reading.connection.bodyBytes, 5u);
  Made closing(ConnectionState::closing);
  EXPECT_FALSE(ConnectionMoves::read(closing.connection, 5, kNow));
  EXPECT_EQ(closing.connection.inputHeld, 0u);

  struct Case {
    std::string name;
    ConnectionState state;
    ReadOutcome outcome;
    ConnectionState next;
    bool inputKept;
  };
  for (const Case& c :
       {Case{"wants more", ConnectionState::reading, ReadOutcome::keepReading, ConnectionState::reading, true},
        Case{"has what it needs", ConnectionState::reading, ReadOutcome::stopReading, ConnectionState::paused, false},
        Case{"sent its final reply", ConnectionState::closing, ReadOutcome::keepReading, ConnectionState::closing,
             false}}) {
    Made made(c.state);
    made.connection.input = "line\n";
    EXPECT_EQ(ConnectionMoves::looked(made.connection, c.outcome, kNow), c.next == ConnectionState::paused) << c.name;
    EXPECT_EQ(made.connection.state, c.next) << c.name;
    EXPECT_EQ(made.connection.inputHeld, c.inputKept ? 5u : 0u) << c.name;
  }
  Made head;
  ConnectionMoves::looked(head.connection, ReadOutcome::readBody, kNow);
  EXPECT_FALSE(head.connection.sendingHead);
  EXPECT_EQ(head.connection.bodySince, kNow);
}

// However the peer's stream ends (its shut, or an error once it has gone), a connection still
// reading keeps what it read while any of it is owed; a gone peer's stops counting then, since its
// lines need no place among the peers that are there.
TEST(ConnectionMovesTest, APeerWhoseStreamEndsKeepsItsConnectionOnlyWhileItIsOwedSomething) {
  struct Case {
    std::string name;
    Made made;
    bool gone;
    bool stays;
    bool stopsCounting;
  };
  std::vector<Case> cases;
  cases.push_back({"reading, owed nothing", Made(), false, false, false});
  cases.push_back({"reading, a request running", std::move(Made().request()), false, true, false});
  cases.push_back({"reading, replies queued", std::move(Made().queued()), false, true, false});
  cases.push_back({"reading, lines waiting their turn", std::move(Made().linesWait()), false, true, false});
  cases.push_back({"paused", std::move(Made(ConnectionState::paused).request()), false, false, false});
  cases.push_back({"closing", Made(ConnectionState::closing), false, true, false});
  cases.push_back({"lingering", Made(ConnectionState::lingering), false, false, false});
  cases.push_back({"gone, owed nothing", Made(), true, false, false});
  cases.push_back({"gone, lines waiting their turn", std::move(Made().request().linesWait()), true, true, true});
  cases.push_back({"gone, its input ended before", std::move(Made().request().inputEnded()), true, true, true});
  cases.push_back({"gone, given way at the cap", std::move(Made().request().ending()), true, true, true});
  cases.push_back({"gone while closing", Made(ConnectionState::closing), true, true, false});
  cases.push_back({"gone while lingering", Made(ConnectionState::lingering), true, false, false});
  for (auto& c : cases) {
    EXPECT_EQ(ConnectionMoves::streamEnds(c.made.connection, c.gone), c.stays) << c.name;
    EXPECT_EQ(c.made.connection.inputEnded, c.stays || c.name.find("before") != std::string::npos) << c.name;
    EXPECT_EQ(ConnectionMoves::stopsCounting(c.made.connection, false), c.stopsCounting) << c.name;
  }
}

// A peer that has gone stops counting while its socket still holds lines only while the listener's
// peers that have gone may hold another descriptor; one that is there always counts.
TEST(ConnectionMovesTest, APeerThatHasGoneWithLinesInItsSocketStopsCountingOnlyWithADescriptorToSpare) {
  Made gone;
  gone.request();
  ConnectionMoves::peerGone(gone.connection);
  EXPECT_TRUE(ConnectionMoves::stopsCounting(gone.connection, true));
  EXPECT_FALSE(ConnectionMoves::stopsCounting(gone.connection, false));
  Made there;
  there.request();
  EXPECT_FALSE(ConnectionMoves::stopsCounting(there.connection, true));
}

// A request that has not started and only reads is let go once nobody takes its answer; any other
// runs, as does one already running.
TEST(ConnectionMovesTest, OnlyARequestThatChangesNothingAndHasNotStartedIsLetGoForAGonePeer) {
  struct Case {
    std::string name;
    RequestEffect effect;
    bool peerGone;
    bool closed;
    bool running;
    bool unwanted;
  } cases[] = {
      {"a read, its peer there", RequestEffect::changesNothing, false, false, false, false},
      {"a read, its peer gone", RequestEffect::changesNothing, true, false, false, true},
      {"a read, its connection closed", RequestEffect::changesNothing, false, true, false, true},
      {"a read running, its peer gone", RequestEffect::changesNothing, true, false, true, false},
      {"a write, its peer gone", RequestEffect::mayChange, true, false, false, false},
      {"a write, its connection closed", RequestEffect::mayChange, false, true, false, false},
  };
  for (const auto& c : cases) {
    Made made;
    made.request();
    auto request = made.connection.requests.all().front();
    request->effect = c.effect;
    made.connection.peerGone = c.peerGone;
    if (c.running) made.connection.requests.begin(request->key, [] { return true; });
    EXPECT_EQ(ConnectionMoves::unwanted(c.closed ? nullptr : &made.connection, *request), c.unwanted) << c.name;
  }
}

TEST(ConnectionMovesTest, AtTheStopEachConnectionEndsByWhatItIsOwed) {
  using AtStop = ConnectionMoves::AtStop;
  struct Case {
    std::string name;
    bool answersWhileDraining;
    Made made;
    AtStop atStop;
  };
  std::vector<Case> cases;
  cases.push_back({"being ended already", true, std::move(Made().request().ending()), AtStop::lookAgain});
  cases.push_back({"paused, owed nothing", true, Made(ConnectionState::paused), AtStop::close});
  cases.push_back(
      {"paused, its request running", true, std::move(Made(ConnectionState::paused).request()), AtStop::unchanged});
  cases.push_back({"closing", true, Made(ConnectionState::closing), AtStop::unchanged});
  cases.push_back({"lingering", true, Made(ConnectionState::lingering), AtStop::unchanged});
  cases.push_back({"its input ended", true, std::move(Made().request().inputEnded()), AtStop::unchanged});
  cases.push_back({"owed nothing, answered while draining", true, Made(), AtStop::closeUnlessLinesWait});
  cases.push_back({"owed nothing", false, Made(), AtStop::close});
  cases.push_back({"a request running", true, std::move(Made().request()), AtStop::ending});
  cases.push_back({"replies queued", false, std::move(Made().queued()), AtStop::ending});
  for (const auto& c : cases)
    EXPECT_EQ(ConnectionMoves(rules(c.answersWhileDraining)).atStop(c.made.connection), c.atStop) << c.name;

  // Ending, the lines that waited for their turn are the protocol's to refuse now.
  Made waiting;
  waiting.request().linesWait();
  EXPECT_TRUE(ConnectionMoves::beginEnding(waiting.connection));
  EXPECT_TRUE(waiting.connection.draining);
  Made running;
  running.request();
  EXPECT_FALSE(ConnectionMoves::beginEnding(running.connection));
}

TEST(ConnectionMovesTest, AnEndedConnectionClosesOnceAnsweredItsInputShutFirstWhereItsPeerIsAnswered) {
  using Answered = ConnectionMoves::Answered;
  struct Case {
    std::string name;
    bool answersWhileDraining;
    Made made;
    Answered answered;
  };
  std::vector<Case> cases;
  cases.push_back({"serving", true, Made(), Answered::no});
  cases.push_back({"ended, a request running", true, std::move(Made().request().ending()), Answered::no});
  cases.push_back({"ended, lines waiting", true, std::move(Made().linesWait().ending()), Answered::no});
  cases.push_back({"closing already", true, std::move(Made(ConnectionState::closing).ending()), Answered::no});
  cases.push_back({"its input ended", true, std::move(Made().inputEnded()), Answered::closing});
  cases.push_back(
      {"ended, answered while draining", true, std::move(Made().ending()), Answered::closingUnlessLinesWait});
  cases.push_back({"ended", false, std::move(Made().ending()), Answered::closing});
  for (const auto& c : cases)
    EXPECT_EQ(ConnectionMoves(rules(c.answersWhileDraining)).answered(c.made.connection), c.answered) << c.name;
}

TEST(ConnectionMovesTest, AtTheStopsBoundEachConnectionDeliversByItsState) {
  using AtBound = ConnectionMoves::AtBound;
  struct Case {
    std::string name;
    bool answersWhileDraining;
    Made made;
    AtBound atBound;
  };
  std::vector<Case> cases;
  cases.push_back({"closing", true, std::move(Made(ConnectionState::closing).queued()), AtBound::unchanged});
  cases.push_back({"lingering", true, Made(ConnectionState::lingering), AtBound::unchanged});
  cases.push_back({"reading, answered while draining", true, Made(), AtBound::refuseWhatWaits});
  cases.push_back({"reading, replies queued", false, std::move(Made().queued()), AtBound::finalReply});
  cases.push_back(
      {"paused, replies queued", true, std::move(Made(ConnectionState::paused).queued()), AtBound::finalReply});
  cases.push_back({"reading, nothing queued", false, Made(), AtBound::close});
  cases.push_back({"paused, nothing queued", true, Made(ConnectionState::paused), AtBound::close});
  // Its request's work took its answer before the bound: the connection waits for it.
  cases.push_back(
      {"paused, an answer on its way", false, std::move(Made(ConnectionState::paused).request()), AtBound::unchanged});
  cases.push_back({"reading, an answer on its way behind replies queued", false, std::move(Made().request().queued()),
                   AtBound::unchanged});
  for (const auto& c : cases)
    EXPECT_EQ(ConnectionMoves(rules(c.answersWhileDraining)).atBound(c.made.connection), c.atBound) << c.name;

  // Delivering from then on, the lines left in its input the protocol's to refuse.
  Made waiting;
  waiting.linesWait();
  EXPECT_TRUE(ConnectionMoves::delivers(waiting.connection));
  EXPECT_TRUE(waiting.connection.draining && waiting.connection.delivering);
}

TEST(ConnectionMovesTest, LinesToRefuseWaitWhileMoreThanTheBoundWaitsForThePeer) {
  ConnectionMoves moves(rules(true));
  Made within;
  within.ending().queued(10);
  EXPECT_TRUE(moves.roomForRefusal(within.connection));
  EXPECT_FALSE(within.connection.requests.refused());
  Made past;
  past.ending().queued(11);
  EXPECT_FALSE(moves.roomForRefusal(past.connection));
  EXPECT_TRUE(past.connection.requests.refused()) << "the lines that wait are owed a resume";
  // Once the peer takes enough, the protocol is owed its call, whatever the connection's share.
  past.request().request();
  past.connection.output.clear();
  EXPECT_TRUE(moves.resumeOwed(past.connection));
}

// Refusals are handed out within a window below the output bound: a stop under many connections
// each holding lines to refuse costs each the window, not its whole bound. While lines wait for it,
// the connection reads no more of its socket, and it is resumed once its peer brings what waits
// within the window, not merely below the bound.
TEST(ConnectionMovesTest, RefusalsWaitWhileMoreThanTheirWindowWaitsForThePeer) {
  auto windowed = rules(true);
  windowed.refusalWindow = 4;
  ConnectionMoves moves(windowed);
  Made within;
  within.ending().queued(4);
  EXPECT_TRUE(moves.roomForRefusal(within.connection));
  Made past;
  past.ending().queued(5);
  EXPECT_FALSE(moves.roomForRefusal(past.connection));
  EXPECT_TRUE(past.connection.refusalsWait);
  EXPECT_FALSE(moves.backedUp(past.connection)) << "within the output bound";
  EXPECT_FALSE(moves.wantsInput(past.connection, true)) << "its socket is read while refusals wait";
  EXPECT_FALSE(moves.resumeOwed(past.connection)) << "resumed with more than the window waiting";
  past.connection.output.clear();
  past.queued(4);
  EXPECT_TRUE(moves.resumeOwed(past.connection));
  // Once every line it read is refused, it is read again up to its bound.
  Made handed;
  handed.ending().queued(5);
  EXPECT_TRUE(moves.wantsInput(handed.connection, true));
  // A window wider than the bound is the bound.
  windowed.refusalWindow = 1000;
  Made wide;
  wide.ending().queued(11);
  EXPECT_FALSE(ConnectionMoves(windowed).roomForRefusal(wide.connection));
}

TEST(ConnectionMovesTest, AnyByteThePeerTakesRestartsTheStallBoundFromTheLookThatSawIt) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> before;  // taken as seen by the look before
    std::optional<std::uint64_t> taken;   // as seen now
    ListenerClock::time_point untakenSince;
  };
  const auto earlier = kNow - 20s;
  for (const Case& c : {Case{"first look", std::nullopt, 400, earlier}, Case{"a byte more", 400, 401, kNow},
                        Case{"nothing more", 400, 400, earlier}, Case{"not told", 400, std::nullopt, earlier}}) {
    Made made(ConnectionState::paused);
    made.connection.untakenSince = earlier;
    made.connection.takenBytes = c.before;
    ConnectionMoves::peerTook(made.connection, c.taken, kNow);
    EXPECT_EQ(made.connection.untakenSince, c.untakenSince) << c.name;
    EXPECT_EQ(made.connection.takenLookedAt, kNow) << c.name;
    EXPECT_EQ(made.connection.takenBytes, c.taken ? c.taken : c.before) << c.name;
  }
}

TEST(ConnectionMovesTest, AFinalReplyClosesThenLingersOrShutsBothWays) {
  Made made(ConnectionState::paused);
  ConnectionMoves::finalReply(made.connection, kNow);
  EXPECT_EQ(made.connection.state, ConnectionState::closing);
  EXPECT_EQ(made.connection.lastActivity, kNow);
  EXPECT_TRUE(ConnectionMoves::retire(made.connection, kNow + 1s));
  EXPECT_EQ(made.connection.state, ConnectionState::lingering);
  EXPECT_EQ(made.connection.lingerSince, kNow + 1s);
  EXPECT_FALSE(ConnectionMoves::retire(made.connection, kNow + 2s)) << "lingering already";
  EXPECT_EQ(made.connection.lingerSince, kNow + 1s);

  EXPECT_FALSE(ConnectionMoves(rules(true)).shutsBothWays(Made().connection));
  EXPECT_TRUE(ConnectionMoves(rules(true)).shutsBothWays(Made().ending().connection));
  EXPECT_FALSE(ConnectionMoves(rules(false)).shutsBothWays(Made().ending().connection));
}

TEST(ConnectionMovesTest, APeerLeavingGivesUpOnlyAPausedConnectionOnceWhereThatCancels) {
  ConnectionMoves cancels(rules(false)), keeps(rules(true));
  Made paused(ConnectionState::paused);
  EXPECT_FALSE(keeps.peerLeaves(paused.connection));
  EXPECT_TRUE(cancels.peerLeaves(paused.connection));
  EXPECT_FALSE(cancels.peerLeaves(paused.connection)) << "once";
  Made reading;
  EXPECT_FALSE(cancels.peerLeaves(reading.connection));
  EXPECT_TRUE(keeps.answersBeforeGivingWay(reading.connection));
  EXPECT_FALSE(cancels.answersBeforeGivingWay(reading.connection));
  EXPECT_FALSE(keeps.answersBeforeGivingWay(paused.connection));
}

}  // namespace
