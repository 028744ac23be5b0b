#include "QuorlinAgent/lumtara/LumtaraPushTriggers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "support/Eventually.h"
#include "support/ManualTimebase.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::lumtara;
using namespace std::chrono_literals;
using Outcome = LumtaraPusher::Outcome;
using Outcomes = LumtaraPushTriggers::Outcomes;

namespace {

// A path monitor the test moves by hand.
class FakePathMonitor : public quorlin::platform::NetworkPathMonitor {
 public:
  explicit FakePathMonitor(bool usable) : usable_(usable) {}
  void start(quorlin::platform::SerialQueue& queue, Update update) override {
    std::lock_guard lock(mutex_);
    queue_ = &queue;
    update_ = std::move(update);
    queue.async([update = update_, usable = usable_] { update(usable); });
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    update_ = nullptr;
  }
  void set(bool usable) {
    std::lock_guard lock(mutex_);
    if (!update_) return;
    queue_->async([update = update_, usable] { update(usable); });
  }

 private:
  std::mutex mutex_;
  bool usable_;
  quorlin::platform::SerialQueue* queue_ = nullptr;
  Update update_;
};

// Runs the test holds: each run waits until the test finishes it with its outcomes.
class HeldRuns {
 public:
  Outcomes run() {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ == started_ || abandoned_; });
    return outcomes_;
  }
  void finish(Outcomes outcomes) {
    std::lock_guard lock(mutex_);
    outcomes_ = std::move(outcomes);
    ++finished_;
    changed_.notify_all();
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool running() {
    std::lock_guard lock(mutex_);
    return started_ > finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int finished_ = 0;
  bool abandoned_ = false;
  Outcomes outcomes_;
};

const Outcomes kFailed = {{"op", Outcome::failed("Cloud Save pending")}};
const Outcomes kPushed = {{"op", Outcome::pushed(1)}};

class LumtaraPushTriggersTest : public ::testing::Test {
 protected:
  void SetUp() override { makeTriggers(true); }
  void TearDown() override {
    runs.abandon();
    triggers.reset();
  }
  void makeTriggers(bool usable) {
    auto owned = std::make_unique<FakePathMonitor>(usable);
    monitor = owned.get();
    LumtaraPushTriggers::Collaborators collaborators;
    collaborators.timebase = clock;
    collaborators.center = &center;
    collaborators.crossProcess = &crossProcess;
    // The run's task may outlive the test by a moment: it holds the runs it reports to.
    triggers = LumtaraPushTriggers::make([held = heldRuns] { return held->run(); }, std::move(owned), collaborators);
  }
  // Waits until `count` runs started and the triggers' queue handled everything posted so far.
  bool startedRuns(int count) {
    bool reached = quorlin::testing::eventually([&] { return runs.started() == count; });
    triggers->snapshot();
    return reached && runs.started() == count;
  }
  // Finishes the run under way and waits until the triggers took its end in.
  void finishRun(const Outcomes& outcomes) {
    runs.finish(outcomes);
    ASSERT_TRUE(quorlin::testing::eventually([&] { return !triggers->snapshot().inFlight || runs.running(); }));
  }

  std::shared_ptr<quorlin::testing::ManualTimebase> clock = std::make_shared<quorlin::testing::ManualTimebase>();
  quorlin::platform::NotificationCenter center;
  quorlin::testing::TemporaryFolder folder;
  quorlin::platform::CrossProcessNotifications crossProcess{folder.path()};
  std::shared_ptr<HeldRuns> heldRuns = std::make_shared<HeldRuns>();
  HeldRuns& runs = *heldRuns;
  FakePathMonitor* monitor = nullptr;
  std::shared_ptr<LumtaraPushTriggers> triggers;
};

TEST_F(LumtaraPushTriggersTest, AUsablePathStartsARunAndKicksDuringItFoldIntoOne) {
  triggers->start();
  ASSERT_TRUE(startedRuns(1));
  for (int i = 0; i < 10; ++i) triggers->kick();
  EXPECT_TRUE(triggers->snapshot().again);
  finishRun(kPushed);
  ASSERT_TRUE(startedRuns(2));
  finishRun(kPushed);
  EXPECT_TRUE(startedRuns(2));
  auto state = triggers->snapshot();
  EXPECT_FALSE(state.inFlight);
  EXPECT_FALSE(state.retryScheduled);
}

TEST_F(LumtaraPushTriggersTest, FailedRunsRetryFromThirtySecondsDoublingToNineHundred) {
  triggers->start();
  ASSERT_TRUE(startedRuns(1));
  const double waits[] = {30, 60, 120, 240, 480, 900, 900};
  int runsSoFar = 1;
  for (double wait : waits) {
    finishRun(kFailed);
    auto state = triggers->snapshot();
    EXPECT_TRUE(state.retryScheduled);
    EXPECT_EQ(state.backoffCurrent, std::min(900.0, wait * 2));
    // Not a moment early.
    clock->advance(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait)) - 1ms);
    EXPECT_TRUE(startedRuns(runsSoFar)) << wait;
    clock->advance(1ms);
    ASSERT_TRUE(startedRuns(++runsSoFar)) << wait;
  }
  // A run without failure starts the series again; so does an empty map.
  finishRun(kPushed);
  EXPECT_EQ(triggers->snapshot().backoffCurrent, 30);
  EXPECT_FALSE(triggers->snapshot().retryScheduled);
}

TEST_F(LumtaraPushTriggersTest, AKickDuringAPendingRetryRunsAtOnceAndKeepsTheBackoff) {
  triggers->start();
  ASSERT_TRUE(startedRuns(1));
  finishRun(kFailed);
  ASSERT_TRUE(triggers->snapshot().retryScheduled);
  triggers->kick();
  ASSERT_TRUE(startedRuns(2));
  auto state = triggers->snapshot();
  EXPECT_FALSE(state.retryScheduled);
  EXPECT_EQ(state.backoffCurrent, 60);
  // The cancelled retry never fires.
  finishRun(Outcomes{});
  clock->advance(1000s);
  EXPECT_TRUE(startedRuns(2));
}

TEST_F(LumtaraPushTriggersTest, OfflineStartsNothingAndComingBackRunsWithAFreshBackoff) {
  triggers->start();
  ASSERT_TRUE(startedRuns(1));
  finishRun(kFailed);
  monitor->set(false);
  auto state = triggers->snapshot();
  EXPECT_FALSE(state.online);
  EXPECT_FALSE(state.retryScheduled);
  triggers->kick();
  clock->advance(1000s);
  EXPECT_TRUE(startedRuns(1));
  EXPECT_FALSE(triggers->snapshot().inFlight);

  monitor->set(true);
  ASSERT_TRUE(startedRuns(2));
  EXPECT_EQ(triggers->snapshot().backoffCurrent, 30);
  // A run that fails while offline schedules nothing and resets the back-off.
  monitor->set(false);
  finishRun(kFailed);
  state = triggers->snapshot();
  EXPECT_FALSE(state.retryScheduled);
  EXPECT_EQ(state.backoffCurrent, 30);
}

TEST_F(LumtaraPushTriggersTest, SignInChangesAndThePendingNoticeStartRuns) {
  triggers->start();
  ASSERT_TRUE(startedRuns(1));
  finishRun(kPushed);
  center.post(quorlin::account::kAuthChangedNotification);
  ASSERT_TRUE(startedRuns(2));
  // A sign-in change during the run asks for one more after it.
  center.post(quorlin::account::kAuthChangedNotification);
  EXPECT_TRUE(triggers->snapshot().again);
  finishRun(kPushed);
  ASSERT_TRUE(startedRuns(3));
  finishRun(kPushed);
  // Posted as another process would.
  quorlin::platform::CrossProcessNotifications other(folder.path());
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    other.post(LumtaraPushClient::pendingNotice);
    return runs.started() == 4;
  }));
}

TEST_F(LumtaraPushTriggersTest, AfterStopNothingStartsAndThePendingRetryNeverFires) {
  triggers->start();
  ASSERT_TRUE(startedRuns(1));
  finishRun(kFailed);
  ASSERT_TRUE(triggers->snapshot().retryScheduled);
  triggers->stop();
  EXPECT_FALSE(triggers->snapshot().retryScheduled);
  center.post(quorlin::account::kAuthChangedNotification);
  triggers->kick();
  monitor->set(false);
  monitor->set(true);
  clock->advance(1000s);
  EXPECT_TRUE(startedRuns(1));
}

// A stop waits for the run under way, from the kick until its end is taken in, and that run's
// end starts nothing more: neither the kick folded into it nor a retry of its failure.
TEST_F(LumtaraPushTriggersTest, ARunUnderWayAtStopIsCountedUntilItsEndAndStartsNothingAfter) {
  triggers->start();
  ASSERT_TRUE(startedRuns(1));
  EXPECT_TRUE(triggers->isRunning());
  triggers->kick();
  triggers->stop();
  EXPECT_TRUE(triggers->isRunning());
  runs.finish(kFailed);
  ASSERT_TRUE(quorlin::testing::eventually([&] { return !triggers->isRunning(); }));
  EXPECT_FALSE(triggers->snapshot().retryScheduled);
  clock->advance(1000s);
  EXPECT_TRUE(startedRuns(1));
}

TEST_F(LumtaraPushTriggersTest, AnUnusablePathAtStartRunsNothing) {
  triggers.reset();
  makeTriggers(false);
  triggers->start();
  triggers->kick();
  EXPECT_TRUE(startedRuns(0));
  EXPECT_FALSE(triggers->snapshot().inFlight);
  EXPECT_TRUE(triggers->snapshot().again == false);
}

}  // namespace
