#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Patience.h"
#include "support/SocketClient.h"

using namespace quorlin::net;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A listener whose every line is a request answered "done", and whose hand-backs (what the heaps
// hold free given back) are counted here instead of carried out. Each hand-back says it kept
// nothing, unless the test gives it a time to come again.
class StreamListenerHandBackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener) listener->stop();
    workers.reset();
    listener.reset();
  }

  void start(Clock::duration settled, Clock::duration atLatest) {
    StreamListener::Options options;
    options.queueLabel = "test.handback";
    options.requests.workers = workers.get();
    options.requests.handBack.settled = settled;
    options.requests.handBack.atLatest = atLatest;
    options.requests.handBack.release = [this] {
      std::lock_guard lock(mutex);
      ++handBacks;
      changed.notify_all();
      return std::exchange(comeAgainAt, std::nullopt);
    };
    listener = std::make_unique<StreamListener>(
        options, [this](StreamListener::ConnectionID id, std::string& buffer, std::size_t) {
          for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            buffer.erase(0, end + 1);
            listener->dispatch(id, [this, id] { listener->send(id, "done\n"); });
          }
          return StreamListener::ReadOutcome::keepReading;
        });
    listener->startTCP(0);
  }

  // One request, answered.
  void call() {
    auto client = SocketClient::tcp(listener->localPort());
    ASSERT_TRUE(client.write("work\n"));
    ASSERT_EQ(client.readLines(1), std::vector<std::string>{"done"});
  }

  bool handBacksReach(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return handBacks >= count; });
  }

  std::unique_ptr<quorlin::platform::TaskPool> workers = std::make_unique<quorlin::platform::TaskPool>(2);
  std::unique_ptr<StreamListener> listener;
  std::mutex mutex;
  std::condition_variable changed;
  int handBacks = 0;                             // under mutex
  std::optional<Clock::time_point> comeAgainAt;  // under mutex
};

// Once a request has ended and the agent has been quiet for the hand-back's bound, the listener
// asks the heaps to give back what the request left.
TEST_F(StreamListenerHandBackTest, TheListenerAsksForTheHandBackOnceItsWorkHasEndedAndAllIsQuiet) {
  start(0s, 24h);
  call();
  EXPECT_TRUE(handBacksReach(1));
}

// However long the quiet is put off (a client that calls more often than the quiet's bound), the
// hand-back comes at its latest bound after the first work since the last one.
TEST_F(StreamListenerHandBackTest, TheHandBackComesAtItsLatestBoundHoweverLongTheQuietIsPutOff) {
  start(24h, 0s);
  call();
  EXPECT_TRUE(handBacksReach(1));
}

// A hand-back that kept heaps for the next large call comes again once their time is up, with no
// work in between: what it kept is given back in the end.
TEST_F(StreamListenerHandBackTest, AHandBackThatKeptHeapsComesAgainWhenTheirTimeIsUp) {
  {
    std::lock_guard lock(mutex);
    comeAgainAt = Clock::now();
  }
  start(0s, 24h);
  call();
  EXPECT_TRUE(handBacksReach(2));
}

}  // namespace
