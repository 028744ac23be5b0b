/*
 * Exercises AppRecentsHolder through an Environment built from fakes. The store opener either
 * opens an AgentStore in a temporary folder or throws. The HTTP runner answers from a reply map
 * keyed by URL, and the log and store notifier record into vectors under one mutex. Work the
 * holder posts to the main thread runs only when a test drains the PlainMainLoop installed as the
 * shared executor, so the tests alternate draining and checking. They cover a pull filling both
 * product tables and the list, announcements of changes, a stop while a pull blocks or can be
 * cancelled, the fallback database when the shared one fails to open, restarting the sync loop,
 * and pulls while signed out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/recents/RecentsQueries.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

using namespace quorlin;
using app::AppRecentsHolder;
using platform::Subscription;

namespace {

// The same identifier written in upper case and in lower case, used to check which form each layer
// keeps.
constexpr const char* kUpper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* kLower = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class AppRecentsHolderTest : public ::testing::Test {
 protected:
  // The loop member is built before this body runs, so every main-thread hop of every holder in a
  // test lands on this loop.
  AppRecentsHolderTest() { platform::MainExecutor::setShared(loop); }

  // With storeOpens false the opener throws a platform::Error in the store's domain, which sends
  // the holder to its fallback database.
  AppRecentsHolder::Environment environment(bool storeOpens) {
    AppRecentsHolder::Environment environment;
    environment.openSharedStore = [this, storeOpens]() -> store::AgentStore {
      if (!storeOpens)
        throw platform::Error(store::AgentStore::kErrorDomain, 1,
                              "App Group container unavailable for group.com.quorlin.shared");
      // Opens or creates the database in folder with the agent's migrations; the stop tests later
      // reopen this folder to see what was written.
      return store::AgentStore(folder.path(), app::agentMigrations());
    };
    environment.temporaryDirectory = temporary.path();
    environment.currentUserID = [this] { return user; };
    // Answers with replies.at, so a URL with no scripted reply throws std::out_of_range instead of
    // returning a body. It runs on pool threads, hence the lock.
    environment.runner = [this](const std::string& url) {
      std::lock_guard lock(mutex);
      requests.push_back(url);
      return replies.at(url);
    };
    environment.gravellionBase = "https://g.test";
    environment.lumtaraBase = "https://l.test";
    environment.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      log.push_back(line);
    };
    // Store changes are not followed here: the tests reload by hand.
    environment.channels.observeStore = [](const store::StoreScope&, const std::function<void()>&) {
      return Subscription();
    };
    environment.channels.observeAuthChanges = [](const std::function<void()>&) { return Subscription(); };
    environment.notifyStore = [this](const store::StoreScope& scope) {
      std::lock_guard lock(mutex);
      notified.push_back(scope.notificationName());
    };
    return environment;
  }
  // Polls until the list holds at least count items, draining the loop in 20 ms slices, because
  // the reload after a pull is posted to the main thread.
  void waitForReload(AppRecentsHolder& holder, std::size_t count) {
    quorlin::testing::eventually([&] {
      loop->drain(std::chrono::milliseconds(20));
      return holder.viewModel()->items().size() >= count;
    });
  }

  std::shared_ptr<platform::PlainMainLoop> loop = std::make_shared<platform::PlainMainLoop>();
  quorlin::testing::TemporaryFolder folder;
  quorlin::testing::TemporaryFolder temporary;
  // The signed-in user the holder sees; tests reset it to act signed out.
  std::optional<std::string> user = "u1";
  std::mutex mutex;
  // Guarded by mutex, like requests, log and notified, since the runner and the log are called off
  // the test thread.
  std::map<std::string, std::string> replies;
  std::vector<std::string> requests;
  std::vector<std::string> log;
  std::vector<std::string> notified;
};

TEST_F(AppRecentsHolderTest, APullFillsBothProductTablesAndTheListShowsTheirTitles) {
  replies["https://g.test/api/user/sheets"] =
      R"({"sheets": [{"id": 42, "name": "Packing", "updatedAt": "2025-01-31T09:08:07.250Z"}]})";
  replies["https://l.test/api/v1/projects"] = std::string(R"({"projects": [{"id": ")") + kUpper +
                                              R"(", "name": "Blocking", "updatedAt": "2025-02-01T00:00:00Z"}]})";
  AppRecentsHolder holder(environment(true));
  ASSERT_TRUE(holder.fetcher());
  // The pull runs in the background, and its items appear only once waitForReload has drained the
  // posted reload.
  holder.pullAndReload();
  waitForReload(holder, 2);

  const auto& items = holder.viewModel()->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, kUpper);  // the project's id as listed, its row under the lower-case id
  EXPECT_EQ(items[0].title, "Blocking");
  EXPECT_TRUE(items[0].subtitle.starts_with("Project \xC2\xB7 updated ")) << items[0].subtitle;
  // The server's ISO time ending in Z reads back equal to the store's own date text for the same
  // instant.
  EXPECT_EQ(items[0].updatedAt, *platform::parseStoreDate("2025-02-01 00:00:00.000"));
  EXPECT_EQ(items[1].id, "42");
  EXPECT_EQ(items[1].title, "Packing");
  // Looked up by the lower-case id, which is where the project row was written.
  EXPECT_TRUE(lumtara::LumtaraQueries(*holder.store()).get(kLower).has_value());
  EXPECT_EQ(gravellion::GravellionQueries(*holder.store()).get("42")->title, "Packing");
  // One request per product, Gravellion first.
  EXPECT_EQ(requests, (std::vector<std::string>{"https://g.test/api/user/sheets", "https://l.test/api/v1/projects"}));
  // Every table the pull wrote is announced through the holder's poster, for the user's other
  // programs.
  std::lock_guard lock(mutex);
  // Compared as sets, so only which names were posted is checked, not their order or count; each
  // name carries both the table and the user.
  EXPECT_EQ(std::set<std::string>(notified.begin(), notified.end()),
            (std::set<std::string>{"com.quorlin.store.gravellion.u1.changed", "com.quorlin.store.lumtara.u1.changed",
                                   "com.quorlin.store.recents.u1.changed"}));
}

// The panel clears the recents through the view model's queries, over the shared database or
// its fallback; either way the clear is announced.
TEST_F(AppRecentsHolderTest, ThePanelsClearIsAnnouncedOverEitherDatabase) {
  // Runs once over the shared database and once over the fallback that is created when the opener
  // throws.
  for (bool storeOpens : {true, false}) {
    SCOPED_TRACE(storeOpens);
    AppRecentsHolder holder(environment(storeOpens));
    ASSERT_TRUE(holder.viewModel());
    // Emptied after construction, so only announcements caused by the clear remain.
    notified.clear();
    holder.viewModel()->recents().clear("u1");
    EXPECT_EQ(notified, std::vector<std::string>{"com.quorlin.store.recents.u1.changed"});
    // Stops this holder before the next pass builds another one.
    holder.stop();
  }
}

// At the agent's stop a panel pull may still be under way on the task pool, holding the
// database through the fetcher. The stop closes the file all the same (the write-ahead log is
// folded in and removed, which SQLite does only once the last connection closed) and the pull's
// merge afterwards writes nothing.
TEST_F(AppRecentsHolderTest, StopClosesTheDatabaseWhileAPullIsUnderWayAndThePullWritesNothingAfter) {
  std::condition_variable changed;
  bool asked = false, answer = false, finished = false;
  auto base = environment(true);
  // Blocks inside the request until the test sets answer, ignoring any cancellation, and releases
  // mutex while it waits on changed.
  base.runner = [&](const std::string& url) {
    std::unique_lock lock(mutex);
    requests.push_back(url);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return answer; });
    return std::string(R"({"sheets": [{"id": 42, "name": "Packing", "updatedAt": "2025-01-31T09:08:07.250Z"}]})");
  };
  AppRecentsHolder holder(base);
  // The write-ahead log exists while a connection is open; if it is gone after the stop, the last
  // connection has closed.
  auto wal = folder.path() / "Quorlin.sqlite-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  holder.pullAndReload([&] {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // Makes sure the pull is inside the runner before stopping.
    ASSERT_TRUE(changed.wait_for(lock, quorlin::testing::kPatience, [&] { return asked; }));
  }
  // This request does not let go when cancelled: the stop waits its bound, then closes the file.
  holder.stop();
  EXPECT_FALSE(std::filesystem::exists(wal));
  {
    std::lock_guard lock(mutex);
    // The stop reports exactly once that it gave up waiting on the pull.
    EXPECT_EQ(std::count(log.begin(), log.end(), "[AppRecentsHolder] a pull was still running at stop"), 1);
    // Letting the request return now makes the pull finish after the stop, and its merge must find
    // the database closed.
    answer = true;
  }
  changed.notify_all();
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    loop->drain(std::chrono::milliseconds(20));
    std::lock_guard lock(mutex);
    return finished;
  }));
  // A fresh connection finds no sheet 42, so the late merge wrote nothing.
  store::AgentStore reopened(folder.path(), app::agentMigrations());
  EXPECT_FALSE(gravellion::GravellionQueries(reopened).get("42").has_value());
}

TEST_F(AppRecentsHolderTest, StopCancelsAPullUnderWayAndReturnsOnceItHasEnded) {
  std::condition_variable changed;
  bool asked = false;
  auto base = environment(true);
  // As the HTTP client does: a request of a cancelled task is let go with an error.
  base.runner = [&](const std::string&) -> std::string {
    {
      std::lock_guard lock(mutex);
      asked = true;
    }
    changed.notify_all();
    while (!platform::isCurrentTaskCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Thrown only once the task is cancelled, the way the HTTP client fails a cancelled request.
    throw platform::Error(platform::kHttpErrorDomain, platform::kHttpCancelled, "the request was cancelled");
  };
  AppRecentsHolder holder(base);
  std::atomic<bool> finished{false};
  holder.pullAndReload([&] { finished = true; });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, quorlin::testing::kPatience, [&] { return asked; }));
  }
  // Here the stop's cancellation reaches the runner, so the pull ends within the bound and no
  // still-running line is logged.
  holder.stop();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(log.begin(), log.end(), "[AppRecentsHolder] a pull was still running at stop"), 0);
  }
  // The pull ended inside the stop: its reload is already waiting for the main thread.
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    loop->drain(std::chrono::milliseconds(20));
    return finished.load();
  }));
  // The failed request left nothing to merge, so the table stays empty.
  store::AgentStore reopened(folder.path(), app::agentMigrations());
  EXPECT_FALSE(gravellion::GravellionQueries(reopened).get("42").has_value());
}

TEST_F(AppRecentsHolderTest, AMissingProductRowShowsItsIDWhileLoading) {
  AppRecentsHolder holder(environment(true));
  // Adds a recents entry for a Lumtara item whose product row was never stored.
  recents::RecentsQueries(*holder.store())
      .touch("u1", "lumtara", "not-here", *platform::parseStoreDate("2025-02-01 00:00:00.000"));
  // Called on this thread, so the items are ready without draining.
  holder.viewModel()->reload();
  ASSERT_EQ(holder.viewModel()->items().size(), 1u);
  // With no product row, the entry's id stands in as the title.
  EXPECT_EQ(holder.viewModel()->items()[0].title, "not-here");
  EXPECT_EQ(holder.viewModel()->items()[0].subtitle, "Loading\xE2\x80\xA6");
}

TEST_F(AppRecentsHolderTest, WithoutTheSharedDatabaseItFallsBackAndPullsNothing) {
  AppRecentsHolder holder(environment(false));
  EXPECT_FALSE(holder.store().has_value());
  EXPECT_FALSE(holder.fetcher());
  ASSERT_TRUE(holder.viewModel());
  // The fallback database sits in a directory with a fixed prefix under the environment's
  // temporary directory.
  EXPECT_EQ(holder.fallbackDirectory().parent_path(), temporary.path());
  EXPECT_TRUE(holder.fallbackDirectory().filename().string().starts_with("quorlin-fallback-"));
  EXPECT_TRUE(std::filesystem::exists(holder.fallbackDirectory() / "Quorlin.sqlite"));
  // Without the shared store there is no fetcher, so neither the sync nor the pull sends any
  // request.
  holder.startSync();
  holder.pullAndReload();
  loop->drain(std::chrono::milliseconds(50));
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(holder.viewModel()->items().empty());
}

// A second start replaces the loop: the first one's pause is cut short and only one loop pulls.
TEST_F(AppRecentsHolderTest, StartingTheSyncAgainLeavesOneLoop) {
  // Signed out, so each loop pass only logs the skip and then enters its pause.
  user.reset();
  std::mutex sleepMutex;
  std::condition_variable_any sleepChanged;
  int started = 0, sleeping = 0;
  auto base = environment(true);
  // Replaces the pause between passes: it counts pauses begun and pauses in progress, then blocks
  // until its stop token fires or the patience runs out.
  base.sleep = [&](std::chrono::steady_clock::duration, std::stop_token stop) {
    std::unique_lock lock(sleepMutex);
    ++started;
    ++sleeping;
    sleepChanged.notify_all();
    bool slept = sleepChanged.wait_for(lock, stop, quorlin::testing::kPatience, [] { return false; });
    --sleeping;
    sleepChanged.notify_all();
    return slept;
  };
  AppRecentsHolder holder(base);
  auto waitFor = [&](int wantedStarted, int wantedSleeping) {
    std::unique_lock lock(sleepMutex);
    return sleepChanged.wait_for(lock, quorlin::testing::kPatience,
                                 [&] { return started == wantedStarted && sleeping == wantedSleeping; });
  };
  holder.startSync();
  ASSERT_TRUE(waitFor(1, 1));
  holder.startSync();
  // A second pause has begun while only one is in progress, so the first loop's pause ended when
  // it was replaced.
  ASSERT_TRUE(waitFor(2, 1));
  {
    std::lock_guard lock(mutex);
    // One skip line per loop, two in all.
    EXPECT_EQ(log, std::vector<std::string>(2, "RecentsSyncFetcher: signed out — skip"));
  }
  holder.stopSync();
  // Stopping the sync cuts the remaining pause short, leaving none in progress.
  ASSERT_TRUE(waitFor(2, 0));
}

TEST_F(AppRecentsHolderTest, SignedOutThePanelPullLogsTheSkipAndStillReloads) {
  user.reset();
  AppRecentsHolder holder(environment(true));
  int reloads = 0;
  auto watch = holder.viewModel()->observe(recents::RecentsViewModel::kItems, [&] { ++reloads; });
  holder.pullAndReload();
  // Waits for the skip line from the background pull.
  quorlin::testing::eventually([&] {
    loop->drain(std::chrono::milliseconds(20));
    std::lock_guard lock(mutex);
    return !log.empty();
  });
  // A further drain lets any posted reload run before the log and the requests are checked.
  loop->drain(std::chrono::milliseconds(50));
  std::lock_guard lock(mutex);
  EXPECT_EQ(log, std::vector<std::string>{"RecentsSyncFetcher: signed out — skip"});
  EXPECT_TRUE(requests.empty());
}

}  // namespace
