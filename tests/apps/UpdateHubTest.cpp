/*
 * Exercises UpdateHub against an in-memory feed table, a fixed installed list and a recording
 * notice callback, all shared under one mutex because feed fetches and sleeps may run away from
 * the test thread. Each test builds a hub with makeHub, writes feeds with setFeed, then runs
 * checkAll through checkAndWait, which pumps the plain main loop until the completion callback
 * fires. The shared Defaults file in a temporary folder carries skip and announcement keys from
 * one hub to the next, so a fresh hub sees what an earlier one stored. The last test drives
 * UpdateNotifier directly through a recording notification centre and checks its texts and log
 * lines.
 */
#include "QuorlinAgent/apps/UpdateHub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "QuorlinAgent/apps/UpdateNotifier.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"

namespace quorlin::apps {
namespace {

using Kind = UpdateStatus::Kind;

// Builds only what the notifier reads in these tests: a build number and the short version shown
// in the notice text.
AppcastItem feedItem(std::int64_t build, std::string version) { return AppcastItem{build, std::move(version)}; }

class UpdateHubTest : public ::testing::Test {
 protected:
  // Registers this fixture's loop as the shared main executor before any hub is made, so tests run
  // main-thread work by draining loop, as checkAndWait does.
  UpdateHubTest() { platform::MainExecutor::setShared(loop); }

  // Feed answers per application; a missing one fails like an unreachable feed.
  std::shared_ptr<UpdateHub> makeHub() {
    // The positional fields are the feed fetcher, the installed-apps provider, the announcement
    // callback and the shared defaults; the announcement callback records only the app and the
    // build.
    UpdateHub::Dependencies dependencies{
        AppcastFeed([this](const std::string& url) -> FeedResponse {
          // The map and the request counter share the fixture mutex that runUntil also takes,
          // since fetches may happen on the hub's worker.
          std::lock_guard guard(mutex);
          ++requests;
          auto found = feeds.find(url);
          // The message of this exception is what reaches the problem text, as the
          // unreachable-feed check in StatusOfDirectAndStoreCopies shows.
          if (found == feeds.end()) throw std::runtime_error("unreachable");
          return FeedResponse{found->second, 200};
        }),
        [this] { return installed; },
        [this](UpdatableApp app, const AppcastItem& item) { notices.emplace_back(app, item.build); }, defaults};
    // Each feed URL is just the app's raw value, the same key setFeed writes under, so lookups in
    // feeds match.
    dependencies.feedURL = [](UpdatableApp app) { return std::string(rawValue(app)); };
    dependencies.log = log.function();
    // Records each interval the hub asks for, then waits an hour whatever was asked, so within a
    // test an auto-check loop makes one check per start and then sits here until its stop token
    // fires.
    dependencies.sleep = [this](std::chrono::steady_clock::duration interval, std::stop_token stop) {
      {
        std::lock_guard guard(mutex);
        sleeps.push_back(interval);
      }
      return platform::sleepFor(std::chrono::hours(1), stop);
    };
    return UpdateHub::make(std::move(dependencies));
  }

  // Writes a one-item feed for app. For example, setFeed(agent, 6, "2.0", false) gives an item
  // with version 6, short version 2.0 and no enclosure, which the hub reads as an entry without a
  // download address.
  void setFeed(UpdatableApp app, std::int64_t build, const std::string& version, bool enclosure = true) {
    std::lock_guard guard(mutex);
    feeds[std::string(rawValue(app))] =
        "<rss><channel><item><quorlin:version>" + std::to_string(build) + "</quorlin:version>" +
        "<quorlin:shortVersionString>" + version + "</quorlin:shortVersionString>" +
        (enclosure ? "<enclosure url=\"https://quorlin.example/downloads/x.dmg\" length=\"9\"/>" : "") +
        "</item></channel></rss>";
  }

  // Runs one full checkAll and drains the loop in 20 ms slices until its completion callback has
  // run; if eventually gives up first, the assertion ends the test.
  void checkAndWait(UpdateHub& hub) {
    bool finished = false;
    hub.checkAll([&] { finished = true; });
    ASSERT_TRUE(quorlin::testing::eventually([&] {
      loop->drain(std::chrono::milliseconds(20));
      return finished;
    }));
  }

  std::shared_ptr<platform::PlainMainLoop> loop = std::make_shared<platform::PlainMainLoop>();
  quorlin::testing::TemporaryFolder folder;
  // Lives in the temporary folder, so every hub made in one test reads the skip and announcement
  // keys earlier hubs left.
  std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "defaults.json");
  // Guards feeds, requests and sleeps, which the hub's fetch and sleep callbacks write.
  std::mutex mutex;
  std::map<std::string, std::string> feeds;
  // Counts every fetch attempt, failed ones included.
  int requests = 0;
  std::vector<InstalledAppInfo> installed;
  std::vector<std::pair<UpdatableApp, std::int64_t>> notices;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  quorlin::testing::LogCapture log;
};

TEST_F(UpdateHubTest, StatusOfDirectAndStoreCopies) {
  struct Case {
    AppDistribution distribution;
    std::int64_t installedBuild;
    const char* installedVersion;
    std::int64_t feedBuild;
    const char* feedVersion;
    Kind kind;
  };
  // Direct copies compare builds and ignore the short version: 42 against 42 is up to date even
  // when the feed says 9.0. Store copies compare short versions instead: 1.10 beats 1.9 as
  // numbered parts rather than as text, and 1.2.0 equals 1.2 although the feed build is 99.
  const Case cases[] = {
      {AppDistribution::direct, 41, "1.0", 42, "1.0", Kind::available},
      {AppDistribution::direct, 42, "1.0", 42, "9.0", Kind::upToDate},
      {AppDistribution::direct, 43, "1.0", 42, "1.0", Kind::upToDate},
      {AppDistribution::store, 1, "1.9", 1, "1.10", Kind::availableInStore},
      {AppDistribution::store, 1, "1.2", 99, "1.2.0", Kind::upToDate},
  };
  auto hub = makeHub();
  for (const auto& c : cases) {
    // One hub serves every case; each case replaces the feed before a single synchronous check of
    // one app.
    setFeed(UpdatableApp::lumtara, c.feedBuild, c.feedVersion);
    auto state = hub->check({UpdatableApp::lumtara, c.installedBuild, c.installedVersion, c.distribution});
    EXPECT_EQ(state.status.kind, c.kind) << c.installedBuild << " " << c.feedVersion;
    EXPECT_EQ(state.installedShortVersion, c.installedVersion);
    if (c.kind == Kind::available || c.kind == Kind::availableInStore) {
      EXPECT_EQ(state.status.item->build, c.feedBuild);
    }
  }
  // No feed is set for the agent, so the fetch throws and the state is unknown with the fetch
  // error in its problem text.
  auto unknown = hub->check({UpdatableApp::agent, 1, "1", AppDistribution::direct});
  EXPECT_EQ(unknown.status.kind, Kind::unknown);
  EXPECT_EQ(unknown.status.problem, "Couldn\u2019t read the update feed: unreachable");
}

TEST_F(UpdateHubTest, AnAgentEntryWithoutADownloadAddressIsNoUpdateAndSaysWhy) {
  installed = {{UpdatableApp::agent, 5, "1.0", AppDistribution::direct},
               {UpdatableApp::lumtara, 1, "1.0", AppDistribution::direct}};
  auto hub = makeHub();
  // The agent's entry lacks an enclosure, so the check reports unknown with a reason and a log
  // line instead of available.
  setFeed(UpdatableApp::agent, 6, "2.0", false);
  // A product opens itself to update: its entry needs no download address.
  setFeed(UpdatableApp::lumtara, 2, "2.0", false);
  auto agent = hub->check(installed[0]);
  EXPECT_EQ(agent.status.kind, Kind::unknown);
  EXPECT_EQ(agent.status.problem, "The feed\u2019s entry for 2.0 gives no download address.");
  EXPECT_TRUE(log.contains("[UpdateHub] the agent's feed entry 2.0 (6) has no download address"));
  EXPECT_EQ(hub->check(installed[1]).status.kind, Kind::available);
  // In the full check the agent's entry yields no announcement; only lumtara's build 2 is
  // announced.
  checkAndWait(*hub);
  EXPECT_FALSE(hub->states()[0].status.kind == Kind::available);
  EXPECT_TRUE(notices.size() == 1 && notices[0].first == UpdatableApp::lumtara);
}

TEST_F(UpdateHubTest, PublishesInAllCasesOrderWithUnknownForAnUnreachableFeed) {
  // Installed order is gravellion, agent, lumtara, yet states come back agent, lumtara,
  // gravellion; lumtara has no feed and so is the unknown one at index 1.
  installed = {{UpdatableApp::gravellion, 1, "g", AppDistribution::direct},
               {UpdatableApp::agent, 5, "a", AppDistribution::direct},
               {UpdatableApp::lumtara, 1, "l", AppDistribution::direct}};
  setFeed(UpdatableApp::agent, 6, "a2");
  setFeed(UpdatableApp::gravellion, 1, "g");
  auto hub = makeHub();
  std::vector<bool> checking;
  // Each isChecking change is sampled, so one checkAll must yield exactly true then false.
  auto subscription = hub->observe(UpdateHub::kIsChecking, [&] { checking.push_back(hub->isChecking()); });
  checkAndWait(*hub);
  ASSERT_EQ(hub->states().size(), 3u);
  EXPECT_EQ(hub->states()[0].app, UpdatableApp::agent);
  EXPECT_EQ(hub->states()[0].status.kind, Kind::available);
  EXPECT_EQ(hub->states()[1].status.kind, Kind::unknown);
  EXPECT_EQ(hub->states()[2].status.kind, Kind::upToDate);
  EXPECT_TRUE(hub->hasUpdateAvailable());
  EXPECT_EQ(checking, (std::vector<bool>{true, false}));

  // With nothing installed a new check publishes an empty list rather than keeping the old states.
  installed.clear();
  checkAndWait(*hub);
  EXPECT_TRUE(hub->states().empty());
}

TEST_F(UpdateHubTest, StoreUpdatesNeitherCountNorAnnounce) {
  // A store copy with a newer feed shows availableInStore, but it does not set hasUpdateAvailable,
  // is not announced and leaves the skip key as it found it.
  installed = {{UpdatableApp::lumtara, 1, "1.9", AppDistribution::store}};
  setFeed(UpdatableApp::lumtara, 1, "1.10");
  defaults->set(updateSkipKey(UpdatableApp::lumtara), 1);
  auto hub = makeHub();
  checkAndWait(*hub);
  EXPECT_EQ(hub->states()[0].status.kind, Kind::availableInStore);
  EXPECT_FALSE(hub->hasUpdateAvailable());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(defaults->value(updateSkipKey(UpdatableApp::lumtara)), platform::Json(1));
}

TEST_F(UpdateHubTest, SkipRule) {
  struct Case {
    std::optional<std::int64_t> skipped;
    Kind kind;
    std::optional<std::int64_t> keyAfter;
  };
  // Installed build 41 and feed build 42 in every case; keyAfter says whether the stored skip
  // survives the check and with what value.
  const Case cases[] = {
      {42, Kind::upToDate, 42},             // the feed's build is skipped
      {40, Kind::available, std::nullopt},  // an older skip goes
      {50, Kind::available, 50},            // a skip above the feed stays
      {0, Kind::available, 0},              // 0 means no skip
      {std::nullopt, Kind::available, std::nullopt},
  };
  for (const auto& c : cases) {
    // The key is cleared first so a case never sees the skip the previous one left; a new hub per
    // case reads it afresh.
    defaults->remove(updateSkipKey(UpdatableApp::agent));
    if (c.skipped) defaults->set(updateSkipKey(UpdatableApp::agent), *c.skipped);
    installed = {{UpdatableApp::agent, 41, "4.1", AppDistribution::direct}};
    setFeed(UpdatableApp::agent, 42, "4.2");
    auto hub = makeHub();
    checkAndWait(*hub);
    EXPECT_EQ(hub->states()[0].status.kind, c.kind) << c.skipped.value_or(-1);
    auto key = defaults->value(updateSkipKey(UpdatableApp::agent));
    EXPECT_EQ(key.has_value(), c.keyAfter.has_value()) << c.skipped.value_or(-1);
    if (key && c.keyAfter) {
      EXPECT_EQ(*key, platform::Json(*c.keyAfter));
    }
  }
}

TEST_F(UpdateHubTest, SkipFiltersAtOnceWithoutFetchingOrAnnouncing) {
  installed = {{UpdatableApp::agent, 1, "1", AppDistribution::direct},
               {UpdatableApp::gravellion, 1, "1", AppDistribution::direct}};
  setFeed(UpdatableApp::agent, 2, "2");
  setFeed(UpdatableApp::gravellion, 3, "3");
  // Marking both builds as already announced keeps the first check silent, so notices stays empty
  // throughout.
  defaults->set(updatePingKey(UpdatableApp::agent, 2), true);
  defaults->set(updatePingKey(UpdatableApp::gravellion, 3), true);
  auto hub = makeHub();
  checkAndWait(*hub);
  int before = requests;
  int published = 0;
  auto subscription = hub->observe(UpdateHub::kStates, [&] { ++published; });
  // The skip applies to the held states at once: one publish, the gravellion row turns up to date,
  // and no feed is fetched again.
  hub->skip(UpdatableApp::gravellion, 3);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(hub->states()[0].status.kind, Kind::available);
  EXPECT_EQ(hub->states()[1].status.kind, Kind::upToDate);
  EXPECT_EQ(requests, before);
  EXPECT_TRUE(notices.empty());
}

TEST_F(UpdateHubTest, EachBuildIsAnnouncedOnceAcrossHubs) {
  installed = {{UpdatableApp::lumtara, 1, "1", AppDistribution::direct}};
  setFeed(UpdatableApp::lumtara, 2, "2");
  // The first hub announces build 2 and is destroyed; the second hub, reading the same defaults,
  // must not announce it again on either check.
  checkAndWait(*makeHub());
  auto second = makeHub();  // a new launch reads the same defaults
  checkAndWait(*second);
  checkAndWait(*second);
  EXPECT_EQ(notices, (std::vector<std::pair<UpdatableApp, std::int64_t>>{{UpdatableApp::lumtara, 2}}));
  // A newer build is a new announcement even though this hub has announced before.
  setFeed(UpdatableApp::lumtara, 3, "3");
  checkAndWait(*second);
  EXPECT_EQ(notices.back(), std::make_pair(UpdatableApp::lumtara, std::int64_t{3}));
  EXPECT_EQ(notices.size(), 2u);
  // A skipped build is never announced.
  second->skip(UpdatableApp::lumtara, 4);
  setFeed(UpdatableApp::lumtara, 4, "4");
  checkAndWait(*second);
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(UpdateHubTest, SecondAutoCheckStopsTheFirstLoop) {
  installed = {{UpdatableApp::agent, 1, "1", AppDistribution::direct}};
  setFeed(UpdatableApp::agent, 1, "1");
  auto hub = makeHub();
  // Takes the fixture mutex so the condition reads requests and sleeps consistently with the hub's
  // worker.
  auto runUntil = [&](auto condition) {
    return quorlin::testing::eventually([&] {
      loop->drain(std::chrono::milliseconds(20));
      std::lock_guard guard(mutex);
      return condition();
    });
  };
  // 21600 s is six hours; the fake sleep records it and waits an hour, so the first loop checks
  // once and then waits.
  hub->startAutoCheck(std::chrono::seconds(21600));
  ASSERT_TRUE(runUntil([&] { return requests == 1 && sleeps.size() == 1; }));
  // A second start must stop the first loop and begin a new one that checks at once, giving two
  // requests and two sleeps.
  hub->startAutoCheck(std::chrono::seconds(21600));
  ASSERT_TRUE(runUntil([&] { return requests == 2 && sleeps.size() == 2; }));
  EXPECT_EQ(sleeps[0], std::chrono::seconds(21600));
  // After stopping, 50 ms of draining must bring no further fetch.
  hub->stopAutoCheck();
  loop->drain(std::chrono::milliseconds(50));
  EXPECT_EQ(requests, 2);
}

// The centre the notices go to, recording what it was given.
struct RecordingCentre : UserNotifications {
  // Authorization is always granted; setting refuse makes add throw so the notifier's failure path
  // can be seen.
  bool requestAuthorization() override { return true; }
  void add(const std::string& identifier, const std::string& title, const std::string& body) override {
    if (refuse) throw std::runtime_error("refused");
    added.push_back(identifier + "|" + title + "|" + body);
  }
  bool refuse = false;
  std::vector<std::string> added;
};

TEST(UpdateNotifier, NoticeTextsAndLogLines) {
  quorlin::testing::LogCapture log;
  RecordingCentre centre;
  // The identifier joins update, the app's raw value and the build with dots, so each build gets
  // its own notice.
  UpdateNotifier::post(true, UpdatableApp::gravellion, feedItem(77, "2.4.1"), centre, log.function());
  EXPECT_EQ(centre.added,
            std::vector<std::string>{
                "update.gravellion.77|Gravellion 2.4.1 is available|Open the Quorlin menu bar icon to update."});
  // With the first argument false nothing is added and the notifier logs that it falls back to the
  // badge.
  UpdateNotifier::post(false, UpdatableApp::agent, feedItem(1, "1"), centre, log.function());
  centre.refuse = true;
  // A throwing add is caught and logged, and added keeps only the first notice.
  UpdateNotifier::post(true, UpdatableApp::agent, feedItem(1, "1"), centre, log.function());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[UpdateNotifier] notifications not authorized \u2014 badge only",
                                                   "[UpdateNotifier] add failed: refused"}));
  EXPECT_EQ(centre.added.size(), 1u);
}

}  // namespace
}  // namespace quorlin::apps
