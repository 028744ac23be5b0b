#include "QuorlinAgent/store/StoreNotifications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "support/EnvironmentScope.h"
#include "support/Patience.h"
#include "support/TemporaryFolder.h"

namespace quorlin::store {
namespace {

using namespace std::chrono_literals;

TEST(StoreScopeTest, NotificationNames) {
  struct Case {
    StoreScope scope;
    const char* name;
  } cases[] = {
      {StoreScope::gravellion("abc"), "com.quorlin.store.gravellion.abc.changed"},
      {StoreScope::lumtara("auth0|42"), "com.quorlin.store.lumtara.auth0|42.changed"},
      {StoreScope::recents("User.Id"), "com.quorlin.store.recents.User.Id.changed"},
      {StoreScope::recents(""), "com.quorlin.store.recents..changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.scope.notificationName(), c.name);
  EXPECT_EQ(StoreScope::lumtara("a"), StoreScope::lumtara("a"));
  EXPECT_FALSE(StoreScope::lumtara("a") == StoreScope::gravellion("a"));
}

// Every test of this suite shares the process's notify centre, whose runtime folder is fixed at
// first use: it is pointed at a private folder once, before anything observes.
class StoreNotificationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime() = std::make_unique<quorlin::testing::EnvironmentScope>();
    runtime()->set("XDG_RUNTIME_DIR", folder().path().string());
    (void)platform::CrossProcessNotifications::shared();
    loop() = std::make_shared<platform::PlainMainLoop>();
    platform::MainExecutor::setShared(loop());
  }
  static void TearDownTestSuite() { runtime().reset(); }
  // Removed at exit, after the centre's socket: the centre was made after the folder, so it goes
  // first.
  static quorlin::testing::TemporaryFolder& folder() {
    static quorlin::testing::TemporaryFolder value;
    return value;
  }
  static std::unique_ptr<quorlin::testing::EnvironmentScope>& runtime() {
    static std::unique_ptr<quorlin::testing::EnvironmentScope> value;
    return value;
  }
  static std::shared_ptr<platform::PlainMainLoop>& loop() {
    static std::shared_ptr<platform::PlainMainLoop> value;
    return value;
  }

  // Runs main-thread jobs until `condition` holds, within a bound.
  static bool runMainUntil(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = quorlin::testing::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      loop()->drain(50ms);
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Posts a marker and runs the main thread until its own observer ran: every delivery posted
  // before it has then been handed to the main thread and run.
  static void settle() {
    static int round = 0;
    auto marker = StoreScope::recents("settle-" + std::to_string(++round));
    bool seen = false;
    auto observer = StoreNotifications::observe(marker, [&] { seen = true; });
    StoreNotifications::post(marker);
    EXPECT_TRUE(runMainUntil([&] { return seen; }));
    StoreNotifications::cancel(observer);
  }
};

TEST_F(StoreNotificationsTest, PostReachesAnObserverOnTheMainThreadAfterThePostReturned) {
  std::atomic<bool> posting{false};
  std::atomic<bool> ranDuringPost{false};
  std::thread::id ranOn;
  int calls = 0;
  auto observer = StoreNotifications::observe(StoreScope::gravellion("abc"), [&] {
    if (posting) ranDuringPost = true;
    ranOn = std::this_thread::get_id();
    ++calls;
  });
  EXPECT_EQ(observer->name, "com.quorlin.store.gravellion.abc.changed");
  posting = true;
  StoreNotifications::post(StoreScope::gravellion("abc"));
  posting = false;
  ASSERT_TRUE(runMainUntil([&] { return calls == 1; }));
  EXPECT_FALSE(ranDuringPost);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  StoreNotifications::cancel(observer);
}

TEST_F(StoreNotificationsTest, OnlyTheSameAreaAndOwnerAreDelivered) {
  int calls = 0;
  auto observer = StoreNotifications::observe(StoreScope::lumtara("owner-1"), [&] { ++calls; });
  StoreNotifications::post(StoreScope::lumtara("owner-2"));
  StoreNotifications::post(StoreScope::gravellion("owner-1"));
  StoreNotifications::post(StoreScope::recents("owner-1"));
  settle();
  EXPECT_EQ(calls, 0);
  StoreNotifications::post(StoreScope::lumtara("owner-1"));
  ASSERT_TRUE(runMainUntil([&] { return calls == 1; }));
  StoreNotifications::cancel(observer);
}

TEST_F(StoreNotificationsTest, DeliveriesRunInTheOrderTheyArrived) {
  std::vector<std::string> order;
  auto a = StoreNotifications::observe(StoreScope::recents("a"), [&] { order.push_back("a"); });
  auto b = StoreNotifications::observe(StoreScope::recents("b"), [&] { order.push_back("b"); });
  StoreNotifications::post(StoreScope::recents("a"));
  StoreNotifications::post(StoreScope::recents("b"));
  StoreNotifications::post(StoreScope::recents("a"));
  ASSERT_TRUE(runMainUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));
  StoreNotifications::cancel(a);
  StoreNotifications::cancel(b);
}

TEST_F(StoreNotificationsTest, AfterCancelNoNewDeliveryRuns) {
  int calls = 0;
  auto observer = StoreNotifications::observe(StoreScope::recents("u"), [&] { ++calls; });
  StoreNotifications::post(StoreScope::recents("u"));
  ASSERT_TRUE(runMainUntil([&] { return calls == 1; }));
  StoreNotifications::cancel(observer);
  StoreNotifications::cancel(observer);
  StoreNotifications::cancel(nullptr);
  StoreNotifications::post(StoreScope::recents("u"));
  settle();
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreNotificationsTest, ADeliveryAlreadyQueuedStillRunsOnceAfterCancel) {
  int calls = 0;
  auto observer = StoreNotifications::observe(StoreScope::gravellion("q"), [&] { ++calls; });
  // Registered after the observer, the probe runs once the observer's delivery is queued.
  std::atomic<int> probed{0};
  auto probe = platform::CrossProcessNotifications::shared().observe("com.quorlin.store.gravellion.q.changed",
                                                                     [&probed] { ++probed; });
  StoreNotifications::post(StoreScope::gravellion("q"));
  auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
  while (probed == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(probed, 1);
  StoreNotifications::cancel(observer);
  EXPECT_EQ(calls, 0);
  StoreNotifications::post(StoreScope::gravellion("q"));
  settle();
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreNotificationsTest, ADroppedObserverIsNeverCalled) {
  int calls = 0;
  StoreNotifications::observe(StoreScope::lumtara("dropped"), [&] { ++calls; });
  StoreNotifications::post(StoreScope::lumtara("dropped"));
  settle();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorlin::store
