#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Eventually.h"
#include "support/Patience.h"

using namespace quorlin::platform;
using namespace std::chrono_literals;

TEST(TaskPool, RunsManyBlockingJobsAtOnce) {
  // Sixteen jobs that each wait for all the others: only a pool that grows can finish them.
  std::atomic<int> arrived{0};
  std::vector<Task> tasks;
  tasks.reserve(16);
  for (int i = 0; i < 16; ++i)
    tasks.push_back(TaskPool::shared().spawn([&](std::stop_token) {
      ++arrived;
      auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
      while (arrived < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }));
  for (auto& task : tasks) ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  EXPECT_EQ(arrived, 16);
}

TEST(TaskPool, BoundedPoolRunsEveryJobOnAtMostItsWorkers) {
  // Jobs that block until the test lets them go: an elastic pool would make a thread each.
  TaskPool pool(4);
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  std::vector<Task> tasks;
  tasks.reserve(40);
  for (int i = 0; i < 40; ++i)
    tasks.push_back(pool.spawnDetached([&](std::stop_token) {
      int now = ++running;
      for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
      }
      auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
      while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    }));
  auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
  while (running < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // room for a fifth job to start, were the bound missing
  EXPECT_EQ(running, 4);
  EXPECT_EQ(done, 0);

  release = true;
  for (auto& task : tasks) ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  EXPECT_EQ(done, 40);
  EXPECT_EQ(mostAtOnce, 4);
}

// A thread list tells a named pool's workers from the rest of the process; Linux keeps 15 bytes
// of a name and refuses a longer one outright, so the pool cuts it rather than leave it unnamed.
TEST(TaskPool, ANamedPoolsWorkersCarryItsName) {
  const struct {
    const char* name;
    const char* threadName;
  } cases[] = {{"mcp.request", "mcp.request"}, {"quorlin.requests.http", "quorlin.request"}};
  for (const auto& c : cases) {
    TaskPool pool(2, c.name);
    std::string seen;
    auto task = pool.spawnDetached([&](std::stop_token) {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      seen = name;
    });
    ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
    EXPECT_EQ(seen, c.threadName) << c.name;
  }
}

// The shared pool runs the background work of every service: a stack dump or thread list names
// its workers too.
TEST(TaskPool, TheSharedPoolsWorkersCarryItsName) {
  std::string seen;
  auto task = TaskPool::shared().spawnDetached([&](std::stop_token) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  EXPECT_EQ(seen, "quorlin.tasks");
}

TEST(TaskPool, CancelledSleepEndsEarly) {
  std::atomic<bool> slept{true};
  auto task = TaskPool::shared().spawn([&](std::stop_token stop) { slept = sleepFor(1h, stop); });
  task.cancel();
  ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  EXPECT_FALSE(slept);
  EXPECT_TRUE(task.isCancelled());
}

TEST(TaskPool, CurrentStopTokenBelongsToTheRunningTask) {
  EXPECT_FALSE(isCurrentTaskCancelled());
  std::atomic<bool> seen{false};
  std::atomic<bool> go{false};
  auto task = TaskPool::shared().spawn([&](std::stop_token) {
    while (!go) std::this_thread::yield();
    seen = isCurrentTaskCancelled();
  });
  task.cancel();
  go = true;
  task.wait();
  EXPECT_TRUE(seen);
}

TEST(TaskPool, AJobThatThrowsDoesNotStopThePool) {
  TaskPool::shared().spawn([](std::stop_token) { throw std::runtime_error("boom"); }).wait();
  std::atomic<bool> ran{false};
  TaskPool::shared().spawn([&](std::stop_token) { ran = true; }).wait();
  EXPECT_TRUE(ran);
}

// A job counts until its worker has let go of it, what it captured included: a wait for the pool
// to be idle ends only then, and as soon as it has.
TEST(TaskPool, AWaitForIdlenessEndsOnceTheWorkerHasLetGoOfItsJob) {
  struct Holder {
    std::shared_future<void> released;
    ~Holder() { released.wait(); }
  };
  TaskPool pool(2);
  std::promise<void> release;
  auto holder = std::make_shared<Holder>();
  holder->released = release.get_future().share();
  std::atomic<bool> returned{false};
  pool.spawnDetached([holder = std::move(holder), &returned](std::stop_token) { returned = true; });
  ASSERT_TRUE(quorlin::testing::eventually([&] { return returned.load(); }));

  EXPECT_FALSE(pool.waitUntilIdle(50ms));
  EXPECT_FALSE(pool.isIdle());
  release.set_value();
  EXPECT_TRUE(pool.waitUntilIdle(quorlin::testing::kPatience));
}

// A job goes to the worker that went idle last, not to the one idle longest: a series of jobs one
// after another runs on one thread, whose heap and caches are warm, however many workers an
// earlier burst left idle.
TEST(TaskPool, TheWorkerIdleTheShortestTakesTheNextJob) {
  TaskPool pool(8);
  // A burst of jobs that wait for one another leaves eight workers idle.
  std::atomic<int> arrived{0};
  std::vector<Task> burst;
  for (int i = 0; i < 8; ++i)
    burst.push_back(pool.spawnDetached([&](std::stop_token) {
      ++arrived;
      auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
      while (arrived < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }));
  for (auto& task : burst) ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  ASSERT_EQ(arrived, 8);
  ASSERT_TRUE(pool.waitUntilIdle(quorlin::testing::kPatience));
  std::vector<std::thread::id> ranOn;
  for (int i = 0; i < 16; ++i) {
    std::thread::id id;
    pool.spawnDetached([&](std::stop_token) { id = std::this_thread::get_id(); }).wait();
    ASSERT_TRUE(pool.waitUntilIdle(quorlin::testing::kPatience));
    ranOn.push_back(id);
  }
  EXPECT_EQ(std::count(ranOn.begin(), ranOn.end(), ranOn.front()), 16);
}

TEST(TaskLocal, NestedBindingsRestoreTheOuterValue) {
  static const TaskLocal<int> slot;
  EXPECT_FALSE(slot.get().has_value());
  {
    auto outer = slot.bind(1);
    {
      auto inner = slot.bind(2);
      EXPECT_EQ(slot.get(), 2);
    }
    EXPECT_EQ(slot.get(), 1);
  }
  EXPECT_FALSE(slot.get().has_value());
}

TEST(PlainMainLoop, RunsJobsInOrderOnTheLoopThread) {
  PlainMainLoop loop;
  std::vector<int> order;
  std::thread::id ranOn;
  for (int i = 0; i < 3; ++i)
    loop.post([&, i] {
      order.push_back(i);
      ranOn = std::this_thread::get_id();
    });
  loop.post([&] { loop.quit(); });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(PlainMainLoop, ALoopMayEndAsSoonAsItHasRunTheLastJobPostedToIt) {
  // A worker's last post, and its owner drops the loop once the job has run (a test ending, the
  // process exiting): the post must be done with the loop by the time the job can be taken.
  for (int round = 0; round < 500; ++round) {
    auto loop = std::make_unique<PlainMainLoop>();
    std::atomic<bool> ran = false;
    std::thread worker([&] { loop->post([&] { ran = true; }); });
    while (!ran) loop->drain();
    loop.reset();
    worker.join();
  }
}

TEST(PlainMainLoop, AnyThreadMayAskWhetherItIsTheLoopThreadWhileAnotherTakesTheLoopOver) {
  // Made on this thread, run on another: the answer here changes while run() begins.
  PlainMainLoop loop;
  std::thread runner([&] { loop.run(); });
  EXPECT_TRUE(quorlin::testing::eventually([&] { return !loop.isMainThread(); }));
  std::promise<bool> inside;
  loop.post([&] { inside.set_value(loop.isMainThread()); });
  EXPECT_TRUE(inside.get_future().get());
  loop.quit();
  runner.join();
}
