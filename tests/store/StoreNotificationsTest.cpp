/*
 * Tests StoreNotifications, which turns a StoreScope into a notification name on a
 * CrossProcessNotifications centre and runs each matching post's observer on the main thread.
 * Every fixture installs one shared PlainMainLoop as the main executor, and deliveries run only
 * while runMainUntil drains it, so each test drains before it checks calls. settle posts to a
 * fresh scope and waits for that observer; because deliveries run in arrival order, every earlier
 * post has been handled once it returns.
 */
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
  // An empty owner still gives a name, with two dots in a row.
  for (const auto& c : cases) EXPECT_EQ(c.scope.notificationName(), c.name);
  EXPECT_EQ(StoreScope::lumtara("a"), StoreScope::lumtara("a"));
  // Scopes compare by area as well as owner.
  EXPECT_FALSE(StoreScope::lumtara("a") == StoreScope::gravellion("a"));
}

// Each test has a centre of its own over a private folder, as the agent has one over its runtime
// folder, and runs the main thread's jobs itself.
class StoreNotificationsTest : public ::testing::Test {
 protected:
  // Runs before every test; all tests reuse the same loop.
  StoreNotificationsTest() { platform::MainExecutor::setShared(loop()); }

  static std::shared_ptr<platform::PlainMainLoop>& loop() {
    // Built on first use and kept for the whole test process.
    static auto value = std::make_shared<platform::PlainMainLoop>();
    return value;
  }

  // Runs main-thread jobs until `condition` holds, within a bound.
  static bool runMainUntil(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = quorlin::testing::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Jobs run on this thread, and the condition is read here between drains and 2ms sleeps.
      loop()->drain(50ms);
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Posts a marker and runs the main thread until its own observer ran: every delivery posted
  // before it has then been handed to the main thread and run.
  void settle() {
    // A new owner on each call, so one settle's marker never matches another's.
    static int round = 0;
    auto marker = StoreScope::recents("settle-" + std::to_string(++round));
    bool seen = false;
    auto observer = StoreNotifications::observe(centre, marker, [&] { seen = true; });
    StoreNotifications::post(centre, marker);
    EXPECT_TRUE(runMainUntil([&] { return seen; }));
    StoreNotifications::cancel(observer);
  }

  quorlin::testing::TemporaryFolder folder;
  // Declared after folder, so it is built after the folder and destroyed before it.
  platform::CrossProcessNotifications centre{folder.path()};
};

TEST_F(StoreNotificationsTest, PostReachesAnObserverOnTheMainThreadAfterThePostReturned) {
  std::atomic<bool> posting{false};
  std::atomic<bool> ranDuringPost{false};
  std::thread::id ranOn;
  int calls = 0;
  auto observer = StoreNotifications::observe(centre, StoreScope::gravellion("abc"), [&] {
    // posting is true only while post runs, so this catches a delivery made inside post itself.
    if (posting) ranDuringPost = true;
    ranOn = std::this_thread::get_id();
    ++calls;
  });
  EXPECT_EQ(observer->name, "com.quorlin.store.gravellion.abc.changed");
  posting = true;
  StoreNotifications::post(centre, StoreScope::gravellion("abc"));
  posting = false;
  ASSERT_TRUE(runMainUntil([&] { return calls == 1; }));
  EXPECT_FALSE(ranDuringPost);
  // The test thread drains the loop, so it is the main thread here.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  StoreNotifications::cancel(observer);
}

TEST_F(StoreNotificationsTest, OnlyTheSameAreaAndOwnerAreDelivered) {
  int calls = 0;
  auto observer = StoreNotifications::observe(centre, StoreScope::lumtara("owner-1"), [&] { ++calls; });
  StoreNotifications::post(centre, StoreScope::lumtara("owner-2"));
  StoreNotifications::post(centre, StoreScope::gravellion("owner-1"));
  StoreNotifications::post(centre, StoreScope::recents("owner-1"));
  // The three posts above differ in owner or in area only, and none must reach the observer.
  settle();
  EXPECT_EQ(calls, 0);
  StoreNotifications::post(centre, StoreScope::lumtara("owner-1"));
  ASSERT_TRUE(runMainUntil([&] { return calls == 1; }));
  StoreNotifications::cancel(observer);
}

TEST_F(StoreNotificationsTest, DeliveriesRunInTheOrderTheyArrived) {
  std::vector<std::string> order;
  auto a = StoreNotifications::observe(centre, StoreScope::recents("a"), [&] { order.push_back("a"); });
  auto b = StoreNotifications::observe(centre, StoreScope::recents("b"), [&] { order.push_back("b"); });
  StoreNotifications::post(centre, StoreScope::recents("a"));
  StoreNotifications::post(centre, StoreScope::recents("b"));
  StoreNotifications::post(centre, StoreScope::recents("a"));
  ASSERT_TRUE(runMainUntil([&] { return order.size() == 3; }));
  // Arrival order holds across observers too: a, b, a.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));
  StoreNotifications::cancel(a);
  StoreNotifications::cancel(b);
}

TEST_F(StoreNotificationsTest, AfterCancelNoNewDeliveryRuns) {
  int calls = 0;
  auto observer = StoreNotifications::observe(centre, StoreScope::recents("u"), [&] { ++calls; });
  StoreNotifications::post(centre, StoreScope::recents("u"));
  ASSERT_TRUE(runMainUntil([&] { return calls == 1; }));
  StoreNotifications::cancel(observer);
  // A second cancel and a cancel of null are accepted and change nothing.
  StoreNotifications::cancel(observer);
  StoreNotifications::cancel(nullptr);
  StoreNotifications::post(centre, StoreScope::recents("u"));
  settle();
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreNotificationsTest, ADeliveryAlreadyQueuedStillRunsOnceAfterCancel) {
  int calls = 0;
  auto observer = StoreNotifications::observe(centre, StoreScope::gravellion("q"), [&] { ++calls; });
  // Registered after the observer, the probe runs once the observer's delivery is queued.
  std::atomic<int> probed{0};
  auto probe = centre.observe("com.quorlin.store.gravellion.q.changed", [&probed] { ++probed; });
  StoreNotifications::post(centre, StoreScope::gravellion("q"));
  auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
  while (probed == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // Polled without draining, so the observer's delivery is still waiting in the loop.
  ASSERT_EQ(probed, 1);
  StoreNotifications::cancel(observer);
  EXPECT_EQ(calls, 0);
  StoreNotifications::post(centre, StoreScope::gravellion("q"));
  settle();
  // Only the delivery queued before cancel ran; the post made after cancel added none.
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreNotificationsTest, ADroppedObserverIsNeverCalled) {
  int calls = 0;
  // The returned handle is dropped at once, so the post below must find no observer.
  StoreNotifications::observe(centre, StoreScope::lumtara("dropped"), [&] { ++calls; });
  StoreNotifications::post(centre, StoreScope::lumtara("dropped"));
  settle();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorlin::store
