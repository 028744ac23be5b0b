/*
 * Tests observers registered by name: they run synchronously on the posting thread, in
 * registration order. A Subscription ends its observer when it is reset, destroyed or assigned
 * over, and moving it keeps the observer registered exactly once. Handlers may reset themselves
 * and post from inside a post, and a throwing handler is contained. A subscription may outlive its
 * center. Under concurrent posting, no post that begins after reset() returns reaches the
 * observer.
 */
#include "QuorlinAgent/platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorlin::platform {
namespace {

TEST(NotificationCenterTest, ObserversOfTheNameRunOnThePostersThreadInOrder) {
  NotificationCenter center;
  std::vector<std::string> calls;
  std::thread::id ranOn;
  auto first = center.observe("a", [&] {
    calls.push_back("first");
    ranOn = std::this_thread::get_id();
  });
  auto second = center.observe("a", [&] { calls.push_back("second"); });
  auto other = center.observe("b", [&] { calls.push_back("other"); });
  center.post("a");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // A name with no observers calls nothing.
  center.post("c");
  EXPECT_EQ(calls.size(), 2u);
}

TEST(NotificationCenterTest, ResetAndDestructionEndTheSubscription) {
  NotificationCenter center;
  int calls = 0;
  auto kept = center.observe("n", [&] { ++calls; });
  {
    // `dropped` is destroyed at the end of this block, so its +100 never counts.
    auto dropped = center.observe("n", [&] { calls += 100; });
  }
  center.post("n");
  EXPECT_EQ(calls, 1);
  kept.reset();
  EXPECT_FALSE(kept.active());
  center.post("n");
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, MovedSubscriptionStaysInForceOnce) {
  NotificationCenter center;
  int calls = 0;
  Subscription outer;
  {
    auto inner = center.observe("n", [&] { ++calls; });
    // Destroying the moved-from `inner` leaves the observation in force, and `outer` now ends it.
    outer = std::move(inner);
  }
  center.post("n");
  EXPECT_EQ(calls, 1);
  outer = Subscription();
  center.post("n");
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, HandlerMayResetItselfAndPostAgain) {
  NotificationCenter center;
  int selfCalls = 0, echoes = 0;
  Subscription self;
  // The handler ends its own subscription mid-post and posts another name. The second post of "n"
  // then reaches nobody, so each count stays at 1.
  self = center.observe("n", [&] {
    ++selfCalls;
    self.reset();
    center.post("echo");
  });
  auto echo = center.observe("echo", [&] { ++echoes; });
  center.post("n");
  center.post("n");
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(echoes, 1);
}

TEST(NotificationCenterTest, ThrowingHandlerDoesNotStopTheOthers) {
  NotificationCenter center;
  int calls = 0;
  auto bad = center.observe("n", [] { throw std::runtime_error("observer failed"); });
  auto good = center.observe("n", [&] { ++calls; });
  // The first observer's exception does not leave post(), and the second observer still runs.
  EXPECT_NO_THROW(center.post("n"));
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, SubscriptionMayOutliveTheCenter) {
  Subscription subscription;
  {
    NotificationCenter center;
    subscription = center.observe("n", [] {});
  }
  // Reaching this line without a crash is the check.
  subscription.reset();
  SUCCEED();
}

// Once reset() has returned, a post that starts afterwards calls nothing, while posts keep
// running on other threads.
TEST(NotificationCenterTest, NoCallFromPostsAfterResetWhilePostingConcurrently) {
  NotificationCenter center;
  constexpr int kPosters = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> completed[kPosters] = {};
  std::vector<std::thread> posters;
  posters.reserve(kPosters);
  for (int i = 0; i < kPosters; ++i)
    posters.emplace_back([&, i] {
      while (!stop) {
        center.post("n");
        ++completed[i];
      }
    });
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> ended{false};
    std::atomic<int> late{0}, calls{0};
    auto subscription = center.observe("n", [&] {
      ++calls;
      if (ended) ++late;
    });
    while (calls == 0) std::this_thread::yield();
    subscription.reset();
    // Posts under way when reset() returned may still call; wait until every poster has begun
    // and finished a post of its own since.
    long seen[kPosters];
    for (int i = 0; i < kPosters; ++i) seen[i] = completed[i];
    for (int i = 0; i < kPosters; ++i)
      while (completed[i] < seen[i] + 2) std::this_thread::yield();
    // From here on, any call counts as late. Two more completed posts per poster give every post
    // that began after the flag a chance to show up.
    ended = true;
    for (int i = 0; i < kPosters; ++i) seen[i] = completed[i];
    for (int i = 0; i < kPosters; ++i)
      while (completed[i] < seen[i] + 2) std::this_thread::yield();
    EXPECT_EQ(late, 0);
  }
  stop = true;
  for (auto& poster : posters) poster.join();
}

// Each centre is a world of its own: a poster and its observers meet only on the same one, which
// is why the process hands its one centre to all of them.
TEST(NotificationCenterTest, APostIsHeardOnlyOnItsOwnCenter) {
  NotificationCenter first;
  NotificationCenter second;
  int heardOnFirst = 0;
  int heardOnSecond = 0;
  // Both centers use the same name, so only the center itself tells them apart.
  auto onFirst = first.observe("quorlin.test.one", [&] { ++heardOnFirst; });
  auto onSecond = second.observe("quorlin.test.one", [&] { ++heardOnSecond; });
  first.post("quorlin.test.one");
  EXPECT_EQ(heardOnFirst, 1);
  EXPECT_EQ(heardOnSecond, 0);
}

}  // namespace
}  // namespace quorlin::platform
