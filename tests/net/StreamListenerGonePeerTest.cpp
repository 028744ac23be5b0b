// What a stream listener still does for a peer that has gone: the requests it sent that wait for
// room in the reply budget, and whose answer is all they make, are never built once nobody can
// take the answer; what else it sent still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::net;
using namespace quorlin::testing;
using quorlin::platform::TaskPool;

namespace {

// Replies of two kinds, both known to the budget: "large" ones, of which the budget has room to
// build four at once (each reckoned twice while built) beside the two it lets past it, and
// "small" ones, such as a write's confirmation.
constexpr std::size_t kLarge = 64 << 10;
constexpr std::size_t kSmall = 100;
constexpr std::size_t kBudget = 8 * kLarge;
constexpr int kLargeBuiltAtOnce = 4 + static_cast<int>(ReplyBudget::kPastBudget);
constexpr int kRequests = 64;

// A protocol of one-word lines, each a request of that kind whose work waits for the test's
// release, then answers with a reply of its kind's size.
class GonePeerListener {
 public:
  explicit GonePeerListener(const std::filesystem::path& path) {
    budget_->noteReply("large", kLarge);
    budget_->noteReply("small", kSmall);
    StreamListener::Options options;
    options.queueLabel = "test.gone";
    options.requests.workers = &workers_;
    options.requests.budget = budget_;
    // Only the budget holds requests back: every line is taken in flight as it is read.
    options.maxRequestsInFlight = kRequests;
    options.maxUnsentBytes = kRequests * kLarge;
    listener_.emplace(options, [this](StreamListener::ConnectionID id, std::string& buffer, std::size_t) {
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string kind = buffer.substr(0, end);
        if (!listener_->dispatch(
                id, [this, id, kind] { answer(id, kind); }, {}, kind))
          break;
        buffer.erase(0, end + 1);
      }
      return ReadOutcome::keepReading;
    });
    listener_->startUnix(path);
  }

  ~GonePeerListener() { stop(); }

  // Once stopped, whatever was handed to a worker has run.
  void stop() {
    release();
    listener_.reset();
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  long connections() const { return listener_->activeConnections(); }
  // Whether requests wait for room in the budget.
  bool requestsWait() const { return budget_->someoneWaits(); }

 private:
  void answer(StreamListener::ConnectionID id, const std::string& kind) {
    {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.wait_for(lock, kPatience, [&] { return released_; });
    }
    listener_->sendOwned(id, std::string((kind == "large" ? kLarge : kSmall) - 1, 'r') + "\n");
  }

  std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>(kBudget);
  TaskPool workers_{kRequests + 8};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int started_ = 0;
  std::optional<StreamListener> listener_;
};

// A peer that closes both ways can take no answer: the large requests still waiting for the
// budget never start (they used to be built one after another as the budget freed, for nobody),
// and the connection ends once those running are done. A peer that only shuts its sending side
// still reads every answer, and a gone peer's small requests, whose work may be what it sent them
// for, all run.
TEST(StreamListenerGonePeer, RequestsWaitingToBuildALargeAnswerForAPeerThatHasGoneNeverStart) {
  struct Case {
    const char* kind;
    bool closesBothWays;
    int started;  // requests that ever start
  } cases[] = {
      {"large", true, kLargeBuiltAtOnce},
      {"large", false, kRequests},
      {"small", true, kRequests},
  };
  TemporaryFolder folder;
  int row = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.kind) + (each.closesBothWays ? ", closed both ways" : ", sending side shut"));
    auto path = folder / ("peer" + std::to_string(++row) + ".sock");
    GonePeerListener listener(path);
    std::optional<SocketClient> peer = SocketClient::unix(path);
    std::string lines;
    for (int i = 0; i < kRequests; ++i) lines += std::string(each.kind) + "\n";
    ASSERT_TRUE(peer->write(lines));
    // Those the budget lets run are under way, the large others wait for it.
    bool large = std::string(each.kind) == "large";
    ASSERT_TRUE(eventually([&] {
      return listener.started() >= std::min(each.started, kLargeBuiltAtOnce) && listener.requestsWait() == large;
    }));
    if (each.closesBothWays) {
      peer.reset();
      // The running requests answer only once the listener has seen the peer go.
      ASSERT_TRUE(eventually([&] { return !listener.requestsWait(); }))
          << "requests still wait for the budget to build answers for a peer that has gone";
    } else {
      peer->shutdownWrite();
    }
    listener.release();
    if (!each.closesBothWays) {
      bool closed = false;
      std::string answers = peer->readUntilClosed(&closed);
      EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), kRequests);
      EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(eventually([&] { return listener.started() >= each.started; }));
    ASSERT_TRUE(eventually([&] { return listener.connections() == 0; }));
    listener.stop();
    EXPECT_EQ(listener.started(), each.started);
  }
}

}  // namespace
