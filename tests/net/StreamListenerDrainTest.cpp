#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"

using namespace quorlin::net;
using quorlin::platform::TaskPool;
using namespace quorlin::testing;
using ReadOutcome = StreamListener::ReadOutcome;

namespace {

// A line protocol whose "job" runs on the workers until the test releases it, then answers
// "done"; every other line is echoed.
class StreamListenerDrainTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release();
    if (listener) listener->stop();
    // A job may run on the loop's own thread rather than on the workers: each is waited for,
    // since it still sends through the listener.
    EXPECT_TRUE(eventually([&] { return finished.load() == startedJobs(); }));
    workers.reset();
    listener.reset();
  }

  void start(std::chrono::milliseconds drainBound) {
    StreamListener::Options options;
    options.queueLabel = "test.drain";
    options.requests = {workers.get(), drainBound, [this](std::size_t requests) { cut += requests; }};
    listener = std::make_unique<StreamListener>(
        options, [this](StreamListener::ConnectionID id, std::string& buffer, std::size_t) {
          std::size_t end;
          while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (line == "job") {
              listener->dispatch(id, [this, id] { runJob(id); });
            } else {
              listener->send(id, "echo:" + line + "\n");
            }
          }
          return ReadOutcome::keepReading;
        });
    listener->startTCP(0);
  }

  void runJob(StreamListener::ConnectionID id) {
    {
      std::unique_lock lock(mutex);
      ++started;
      released.wait_for(lock, kPatience, [&] { return isReleased; });
    }
    sentDone = listener->send(id, "done\n");
    ++finished;
  }

  void release() {
    std::lock_guard lock(mutex);
    isReleased = true;
    released.notify_all();
  }

  int startedJobs() {
    std::lock_guard lock(mutex);
    return started;
  }

  std::unique_ptr<TaskPool> workers = std::make_unique<TaskPool>(4);
  std::unique_ptr<StreamListener> listener;
  std::mutex mutex;
  std::condition_variable released;
  bool isReleased = false;
  int started = 0;
  std::atomic<bool> sentDone{false};
  std::atomic<int> finished{0};
  std::atomic<std::size_t> cut{0};
};

// A take-down must not cost a client the reply it is owed: its request runs to its end, the
// reply goes out, and only then does the connection close.
TEST_F(StreamListenerDrainTest, StopAnswersTheRequestsAlreadyReadBeforeClosingTheirConnections) {
  start(StreamListener::kDrainBound);
  auto idle = SocketClient::tcp(listener->localPort());
  auto busy = SocketClient::tcp(listener->localPort());
  idle.write("hello\n");
  ASSERT_EQ(idle.readLines(1), std::vector<std::string>{"echo:hello"});
  busy.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));

  std::thread stopper([&] { listener->stop(); });
  // Nobody connects any more, and a connection owed nothing closes at once.
  bool idleClosed = false;
  EXPECT_EQ(idle.readUntilClosed(&idleClosed), "");
  EXPECT_TRUE(idleClosed);
  ASSERT_TRUE(eventually([&] { return !SocketClient::tcp(listener->localPort()).connected(); }));
  EXPECT_EQ(listener->activeConnections(), 1);

  release();
  bool busyClosed = false;
  EXPECT_EQ(busy.readUntilClosed(&busyClosed), "done\n");
  EXPECT_TRUE(busyClosed);
  stopper.join();
  EXPECT_TRUE(sentDone);
  EXPECT_EQ(cut, 0u);
  EXPECT_EQ(listener->activeConnections(), 0);
}

// The bound is over as soon as the stop begins: the request still running is cut, and told.
TEST_F(StreamListenerDrainTest, ARequestStillRunningAtTheBoundIsCutAndTold) {
  start(std::chrono::milliseconds(0));
  auto busy = SocketClient::tcp(listener->localPort());
  busy.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));

  listener->stop();
  bool closed = false;
  EXPECT_EQ(busy.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(cut, 1u);
  release();
  ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
  EXPECT_FALSE(sentDone);
}

// stopAccepting returns once nobody can connect, leaving the drain to the loop: the owner of a
// Unix socket may remove its file and let the next listener bind the path meanwhile.
TEST_F(StreamListenerDrainTest, StopAcceptingReturnsWhileTheDrainGoesOn) {
  start(StreamListener::kDrainBound);
  auto busy = SocketClient::tcp(listener->localPort());
  busy.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));

  listener->stopAccepting();
  EXPECT_FALSE(SocketClient::tcp(listener->localPort()).connected());
  EXPECT_EQ(listener->activeConnections(), 1);
  release();
  bool closed = false;
  EXPECT_EQ(busy.readUntilClosed(&closed), "done\n");
  EXPECT_TRUE(closed);
}

}  // namespace
