// A stop refuses the lines a connection's peer sent, as its peer takes the refusals; a peer that
// leaves before its refusals reached its socket never had them: those lines run with the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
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

constexpr std::size_t kRefusalBytes = 1024;
constexpr std::size_t kRefusalWindow = 2 << 20;
constexpr int kShare = 4;

// Lines "<n> <padding>": a write that waits for the test's gate and notes that it ran, or, once
// the listener refuses what the connection sends, a refusal of 1 KiB noted as such.
class RefusingListener {
 public:
  explicit RefusingListener(const std::filesystem::path& path) {
    StreamListener::Options options;
    options.queueLabel = "test.refusals";
    options.requests.workers = &workers_;
    options.requests.drainBound = std::chrono::minutes(2);
    options.answersWhileDraining = true;
    options.maxRequestsInFlight = kShare;
    options.refusalWindow = kRefusalWindow;
    options.maxUnsentBytes = kRefusalWindow;
    listener_.emplace(options, [this](StreamListener::ConnectionID id, std::string& buffer, std::size_t) {
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        int n = std::stoi(buffer.substr(0, end));
        if (listener_->refuses(id)) {
          note(refused_, n);
          listener_->send(id, std::string(kRefusalBytes - 1, 'x') + "\n");
        } else if (!listener_->dispatch(id, [this, n] {
                     release_.wait();
                     note(ran_, n);
                   })) {
          break;
        }
        buffer.erase(0, end + 1);
      }
      return ReadOutcome::keepReading;
    });
    listener_->startUnix(path);
  }
  ~RefusingListener() {
    release_.open();
    listener_.reset();
  }

  void stopAccepting() { listener_->stopAccepting(); }
  // Once every connection has ended.
  void stop() { listener_->stop(); }
  void release() { release_.open(); }
  std::vector<int> ran() const {
    std::lock_guard hold(lock_);
    return ran_;
  }
  std::vector<int> refused() const {
    std::lock_guard hold(lock_);
    return refused_;
  }

 private:
  void note(std::vector<int>& into, int n) {
    std::lock_guard hold(lock_);
    into.push_back(n);
  }

  Gate release_;
  mutable std::mutex lock_;
  std::vector<int> ran_;
  std::vector<int> refused_;
  // Lines still running when a stop's bound comes are waited for as the pool goes, before what
  // they note to goes.
  TaskPool workers_{8};
  std::optional<StreamListener> listener_;
};

// A peer sends many lines behind its share held in flight and reads nothing; the stop refuses the
// lines waiting until its socket and the refusals' window are full, and the peer leaves. Only the
// refusals its socket took were answers: every other line runs, in the order it was sent, so the
// lines neither run nor answered are none, and those refused and not run are at most what its
// socket could hold.
TEST(StreamListenerStopRefusals, RefusalsThatNeverReachedTheSocketOfAPeerThatLeftAreNoAnswer) {
  constexpr int kLines = 4000;
  TemporaryFolder folder;
  auto path = folder / "refusals.sock";
  RefusingListener listener(path);
  std::string lines;
  for (int n = 0; n < kLines; ++n) lines += std::to_string(n) + " padding\n";
  std::optional<SocketClient> client = SocketClient::unix(path);
  ASSERT_EQ(client->writeWhileTaken(lines), lines.size());
  listener.stopAccepting();
  // The refusals fill its socket and their window; the rest waits for the peer to take them.
  ASSERT_TRUE(eventually([&] { return listener.refused().size() * kRefusalBytes >= kRefusalWindow; }));
  client.reset();  // the peer leaves, its refusals unread
  listener.release();

  listener.stop();
  std::set<int> answered;
  for (int n : listener.ran()) answered.insert(n);
  for (int n : listener.refused()) answered.insert(n);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kLines)) << "lines neither run nor refused";
  auto ran = listener.ran();
  std::set<int> run(ran.begin(), ran.end());
  EXPECT_EQ(run.size(), ran.size()) << "a line ran twice";
  std::size_t refusedOnly = 0;
  for (int n : listener.refused()) refusedOnly += run.count(n) == 0;
  EXPECT_LE(refusedOnly * kRefusalBytes, std::size_t{512} << 10)
      << "refusals the peer never had kept their lines from running";
  EXPECT_TRUE(std::is_sorted(ran.begin() + kShare, ran.end())) << "the lines ran out of order";
}

}  // namespace
