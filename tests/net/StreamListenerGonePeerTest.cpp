// What a stream listener still does for a peer that has gone (closed both ways): every whole line
// it sent runs as for a peer that only shut its side, whether it was in flight, waiting in the
// connection's input or still in the socket, but for the requests that change nothing and have not
// started, whose answer nobody would take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Eventually.h"
#include "support/Gate.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::net;
using namespace quorlin::testing;
using quorlin::platform::TaskPool;

namespace {

// Replies of two sizes, both known to the budget: large ones, of which the budget has room to
// build four at once (each reckoned twice while built) beside the two it lets past it, and small
// ones, such as a write's confirmation. The kinds: "read" answers large and changes nothing,
// "write" answers small, "large-write" answers large (a write that echoes what it stored), "ping"
// answers small at once, "late-write" answers small once the test lets it.
constexpr std::size_t kLarge = 64 << 10;
constexpr std::size_t kSmall = 100;
constexpr std::size_t kBudget = 8 * kLarge;
constexpr int kLargeBuiltAtOnce = 4 + static_cast<int>(ReplyBudget::kPastBudget);
constexpr int kRequests = 64;

bool answersLarge(const std::string& kind) { return kind != "write" && kind != "ping" && kind != "late-write"; }

// A protocol of one-word lines, each a request of that kind whose work waits for the test's
// release (but a ping), then answers with a reply of its kind's size. `share`: the requests of a
// connection in flight at once; the lines behind them wait in its input (up to a few) and then in
// its socket. `places`: the connections it takes at once.
class GonePeerListener {
 public:
  GonePeerListener(const std::filesystem::path& path, int share, int places = 64) {
    budget_->noteReply("read", kLarge);
    budget_->noteReply("large-write", kLarge);
    budget_->noteReply("write", kSmall);
    budget_->noteReply("late-write", kSmall);
    StreamListener::Options options;
    options.queueLabel = "test.gone";
    options.requests.workers = &workers_;
    options.requests.budget = budget_;
    options.maxRequestsInFlight = static_cast<std::size_t>(share);
    options.maxWaitingInputBytes = 64;
    options.maxUnsentBytes = kRequests * kLarge;
    options.maxConnections = static_cast<std::size_t>(places);
    listener_.emplace(options, [this](StreamListener::ConnectionID id, std::string& buffer, std::size_t) {
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string kind = buffer.substr(0, end);
        auto effect = kind == "read" ? RequestEffect::changesNothing : RequestEffect::mayChange;
        if (!listener_->dispatch(
                id, [this, id, kind] { answer(id, kind); }, {}, kind, nullptr, effect))
          break;
        buffer.erase(0, end + 1);
      }
      return ReadOutcome::keepReading;
    });
    listener_->startUnix(path);
  }

  ~GonePeerListener() { stop(); }

  // Once stopped, whatever was handed to a worker has run, the listener still whole while it
  // did: a test that fails with work held leaves none of it to answer through a listener being
  // destroyed, nor running on into the next test.
  void stop() {
    release_.open();
    lateRelease_.open();
    if (!listener_) return;
    listener_->stop();
    while (!workers_.waitUntilIdle(kPatience)) ADD_FAILURE() << "a request still runs after the stop";
    listener_.reset();
  }

  void release() { release_.open(); }
  void releaseLate() { lateRelease_.open(); }
  int started() const { return started_.load(); }
  int lateStarted() const { return lateStarted_.load(); }
  long connections() const { return listener_->activeConnections(); }
  // Whether the listener has closed every connection it took, those of peers that have gone
  // included, which no longer count: each once every line its peer sent has run.
  bool closedEveryConnection() const { return listener_->heldConnections() == 0; }
  // Whether requests wait for room in the budget.
  bool requestsWait() const { return budget_->someoneWaits(); }

 private:
  void answer(StreamListener::ConnectionID id, const std::string& kind) {
    ++started_;
    if (kind == "late-write") {
      ++lateStarted_;
      lateRelease_.wait();
    } else if (kind != "ping") {
      release_.wait();
    }
    listener_->sendOwned(id, std::string((answersLarge(kind) ? kLarge : kSmall) - 1, 'r') + "\n");
  }

  std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>(kBudget);
  TaskPool workers_{kRequests + 8};
  Gate release_;
  Gate lateRelease_;
  std::atomic<int> started_{0};
  std::atomic<int> lateStarted_{0};
  std::optional<StreamListener> listener_;
};

// Waits, as long as requests keep starting, until the listener has closed every connection: that
// of a peer that has gone once all it sent has run, or as soon as the rest is dropped. What ran is
// compared after it, so that a fault fails as soon as the work has stopped.
bool closesEveryConnectionWhileRequestsStart(const GonePeerListener& listener) {
  return eventuallyWhileMoving([&] { return listener.closedEveryConnection(); },
                               {[&] { return static_cast<std::uint64_t>(listener.started()); }});
}

// The peer sends half its lines, waits until those the listener lets run are under way, sends the
// other half (behind a share in flight they stay in its socket) and leaves. A peer that closes both
// ways can take no answer: its reads still waiting for the budget never start (they used to be
// built one after another as the budget freed, for nobody), and the connection ends once those
// running are done. A peer that only shuts its sending side still reads every answer. Every write
// a gone peer sent runs, whatever its answer weighs, and wherever it waited when the peer left.
TEST(StreamListenerGonePeer, EveryWriteOfAPeerThatHasGoneRunsAndOnlyItsReadsWaitingToStartDoNot) {
  struct Case {
    const char* kind;
    bool closesBothWays;
    int share;
    int started;  // requests that ever start
  } cases[] = {
      {"read", true, kRequests, kLargeBuiltAtOnce},
      {"read", false, kRequests, kRequests},
      {"large-write", true, kRequests, kRequests},
      {"write", true, kRequests, kRequests},
      {"write", true, 4, kRequests},
  };
  TemporaryFolder folder;
  int row = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.kind) + (each.closesBothWays ? ", closed both ways" : ", sending side shut") +
                 ", share " + std::to_string(each.share));
    auto path = folder / ("peer" + std::to_string(++row) + ".sock");
    GonePeerListener listener(path, each.share);
    std::optional<SocketClient> peer = SocketClient::unix(path);
    std::string half;
    for (int i = 0; i < kRequests / 2; ++i) half += std::string(each.kind) + "\n";
    const bool large = answersLarge(each.kind);
    const int runningAtOnce = std::min({kRequests / 2, each.share, large ? kLargeBuiltAtOnce : kRequests});
    ASSERT_TRUE(peer->write(half));
    // Those the budget and the share let run are under way; the large others wait for the budget.
    ASSERT_TRUE(eventually([&] { return listener.started() >= runningAtOnce && listener.requestsWait() == large; }));
    ASSERT_TRUE(peer->write(half));
    if (each.closesBothWays) {
      peer.reset();
      // The running requests answer only once the listener has seen the peer go.
      if (std::string(each.kind) == "read") {
        ASSERT_TRUE(eventually([&] { return !listener.requestsWait(); }))
            << "requests still wait for the budget to build answers for a peer that has gone";
      }
    } else {
      peer->shutdownWrite();
    }
    listener.release();
    if (!each.closesBothWays) {
      bool closed = false;
      std::string answers = peer->readUntilClosed(&closed);
      EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), kRequests);
      EXPECT_TRUE(closed);
      peer.reset();
    }
    EXPECT_TRUE(closesEveryConnectionWhileRequestsStart(listener));
    ASSERT_TRUE(eventually([&] { return listener.connections() == 0; }));
    listener.stop();
    EXPECT_EQ(listener.started(), each.started);
  }
}

// Peers that send their lines and go hold no place once their streams are over: a new peer is
// taken in and answered while what they sent still runs (their writes held here until the end),
// however many places they took.
TEST(StreamListenerGonePeer, ANewPeerIsAnsweredWhileTheLinesOfPeersThatHaveGoneRun) {
  constexpr int kPlaces = 4;
  constexpr int kShare = 4;
  constexpr int kWrites = 16;
  TemporaryFolder folder;
  auto path = folder / "places.sock";
  GonePeerListener listener(path, kShare, kPlaces);
  {
    std::vector<SocketClient> gone;
    for (int i = 0; i < kPlaces; ++i) {
      gone.push_back(SocketClient::unix(path));
      std::string lines;
      for (int j = 0; j < kWrites; ++j) lines += "write\n";
      ASSERT_TRUE(gone.back().write(lines));
    }
    ASSERT_TRUE(eventually([&] { return listener.started() == kPlaces * kShare; }));
  }
  {
    auto late = SocketClient::unix(path);
    ASSERT_TRUE(late.write("ping\n"));
    EXPECT_EQ(late.readLines(1).size(), 1u) << "a new peer waits behind peers that have gone";
    EXPECT_EQ(listener.started(), kPlaces * kShare + 1);
  }
  listener.release();
  EXPECT_TRUE(closesEveryConnectionWhileRequestsStart(listener));
  listener.stop();
  EXPECT_EQ(listener.started(), kPlaces * kWrites + 1);
}

// A peer that has gone waits for none of its answers: what it sent runs one request at a time,
// the others waiting off the workers, so that the workers go to peers that wait for theirs. Its
// requests that had started before run on.
TEST(StreamListenerGonePeer, WhatAPeerThatHasGoneSentRunsOneRequestAtATime) {
  constexpr int kShare = 16;
  constexpr int kLate = 8;
  TemporaryFolder folder;
  auto path = folder / "one.sock";
  GonePeerListener listener(path, kShare);
  std::optional<SocketClient> peer = SocketClient::unix(path);
  std::string lines;
  for (int i = 0; i < kShare; ++i) lines += "write\n";
  ASSERT_TRUE(peer->write(lines));
  ASSERT_TRUE(eventually([&] { return listener.started() == kShare; }));
  lines.clear();
  for (int i = 0; i < kLate; ++i) lines += "late-write\n";
  ASSERT_TRUE(peer->write(lines));
  peer.reset();
  ASSERT_TRUE(eventually([&] { return listener.connections() == 0; }));
  listener.release();
  // One of the late writes runs; the others wait their turn, in its input, while a new peer's call
  // goes through the loop and a worker and back. (Were they dropped, the wait ends as soon as the
  // connection has closed.)
  ASSERT_TRUE(eventually([&] { return listener.closedEveryConnection() || listener.lateStarted() > 0; }));
  {
    auto later = SocketClient::unix(path);
    ASSERT_TRUE(later.write("ping\n"));
    EXPECT_EQ(later.readLines(1).size(), 1u);
  }
  EXPECT_EQ(listener.lateStarted(), 1);
  listener.releaseLate();
  EXPECT_TRUE(closesEveryConnectionWhileRequestsStart(listener));
  EXPECT_TRUE(eventually([&] { return !listener.requestsWait(); }));
  listener.stop();
  EXPECT_EQ(listener.started(), kShare + kLate + 1);
}

}  // namespace
