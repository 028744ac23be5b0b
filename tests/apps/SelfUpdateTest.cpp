/*
 * Tests the agent's self-updater, the controller that starts it, the update consent prompt and the
 * relaunch argument builder. `SelfUpdaterTest` writes a build 10 bundle into a temporary folder
 * and builds a build 11 disk image. A loopback HTTP server serves the feed, release notes, image
 * and signature, and `serve` reads the fixture flags on each request, so a test can change them
 * between checks. `make` wires an updater whose relaunch only records the path.
 * `UpdaterControllerTest` swaps the updater factory and the delayed-job scheduler for recorders,
 * so a test can run the delayed job itself. `HeldFeed` blocks transport reads until they are let
 * through, which fixes the timing of the check loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <utility>

#include "BundleFixture.h"
#include "ImageMaker.h"
#include "QuorlinAgent/apps/AgentRelauncher.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/apps/SelfUpdater.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "platform/LoopbackHttpServer.h"
#include "support/EnvironmentScope.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"

namespace quorlin::apps {
namespace {

namespace fs = std::filesystem;
using Server = platform::testing::LoopbackHttpServer;

// Records what the user would be shown; each call may come from a check's task.
struct RecordingPresenter : UpdatePresenter {
  // Keeps the latest offer, so a test can accept or skip it later through `last`.
  void offer(const UpdateOffer& offer) override {
    std::lock_guard guard(mutex);
    offered.push_back(offer.item.build);
    last = offer;
  }
  void upToDate(const std::string& installedVersion) override {
    std::lock_guard guard(mutex);
    upToDates.push_back(installedVersion);
  }
  void failed(const std::string& message) override {
    std::lock_guard guard(mutex);
    failures.push_back(message);
  }
  // Returns a locked copy, because the test thread polls this while an install task may append a
  // failure.
  std::vector<std::string> failuresNow() {
    std::lock_guard guard(mutex);
    return failures;
  }
  std::mutex mutex;
  std::vector<std::int64_t> offered;
  std::vector<std::string> upToDates;
  std::vector<std::string> failures;
  std::optional<UpdateOffer> last;
};

class SelfUpdaterTest : public ::testing::Test {
 protected:
  // TMPDIR points into the temporary folder, so the updater's scratch files stay there. The bundle
  // starts at build 10 (1.0) and the image holds build 11 (1.1).
  SelfUpdaterTest() {
    environment.set("TMPDIR", folder.path().string());
    testing::writeBundle(bundle, testing::bundleKeys("com.quorlin.agent", "10", "1.0", "QuorlinAgent"), "QuorlinAgent");
    image = fake::makeImage(fake::bundleEntries("QuorlinAgent.app", "com.quorlin.agent", "11", "1.1", "QuorlinAgent"));
  }

  // The feed build is stored for `serve` to read. `currentBuild` and `currentVersion` match the
  // bundle written in the constructor, so a feed build of 10 counts as not newer.
  std::shared_ptr<SelfUpdater> make(std::int64_t feedBuild) {
    feedBuildServed = feedBuild;
    SelfUpdater::Dependencies dependencies;
    dependencies.bundle = bundle;
    dependencies.feedURL = server.base() + "/appcast/agent.xml";
    dependencies.currentBuild = 10;
    dependencies.currentVersion = "1.0";
    dependencies.defaults = defaults;
    AppInstaller::Dependencies installer;
    installer.publicKey = [] { return std::string(fake::kTestPublicKeyBase64); };
    installer.log = [](const std::string&) {};
    dependencies.installer = std::make_shared<AppInstaller>("http://127.0.0.1:1/", installer);
    // Records under the mutex, because accepting an offer runs the install, and so this relaunch,
    // on another thread.
    dependencies.relaunch = [this](const fs::path& installed) {
      std::lock_guard guard(relaunchedMutex);
      relaunched.push_back(installed);
    };
    dependencies.presenter = presenter;
    dependencies.log = log.function();
    return SelfUpdater::make(std::move(dependencies));
  }

  // The feed item's short version is "1." plus the build, so build 11 reads as 1.11, which is the
  // "1.11 (11)" seen in the log lines. The notes link and the enclosure appear only when set. The
  // enclosure length is the current image size. Every other path, and the feed itself while
  // `feedServed` is false, gets a 404.
  Server::Response serve(const Server::Request& request) {
    Server::Response response;
    if (request.target == "/appcast/agent.xml" && feedServed) {
      auto build = std::to_string(feedBuildServed);
      std::string enclosure = "<enclosure url=\"" + server.base() + "/downloads/QuorlinAgent-1.1.dmg\" length=\"" +
                              std::to_string(image.size()) + "\"/>";
      response.body =
          "<rss><channel><item><quorlin:version>" + build + "</quorlin:version><quorlin:shortVersionString>1." + build +
          "</quorlin:shortVersionString>" +
          (notesLink.empty() ? "" : "<quorlin:releaseNotesLink>" + notesLink + "</quorlin:releaseNotesLink>") +
          (withEnclosure ? enclosure : "") + "</item></channel></rss>";
    } else if (request.target == "/notes.html") {
      response.body = "<h1>Fixes</h1>";
    } else if (request.target == "/downloads/QuorlinAgent-1.1.dmg") {
      response.body = image;
    } else if (request.target == "/downloads/QuorlinAgent-1.1.dmg.sig") {
      // The signature is computed from whatever `image` holds now, so tests that replace the image
      // still get a matching signature.
      response.body = fake::signImage(image);
    } else {
      response.status = 404;
    }
    return response;
  }

  quorlin::testing::TemporaryFolder folder;
  quorlin::testing::EnvironmentScope environment;
  quorlin::testing::LogCapture log;
  fs::path bundle = folder / "Apps" / "QuorlinAgent.app";
  std::string image;
  std::int64_t feedBuildServed = 0;
  bool withEnclosure = true;
  bool feedServed = true;
  std::string notesLink;
  // Declared after every field `serve` reads, so those fields are constructed before the server
  // and destroyed after it.
  Server server{[this](const Server::Request& request) { return serve(request); }};
  std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "defaults.json");
  std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
  std::mutex relaunchedMutex;
  std::vector<fs::path> relaunched;  // under relaunchedMutex while an install may run
  std::vector<fs::path> relaunchedNow() {
    std::lock_guard guard(relaunchedMutex);
    return relaunched;
  }

  // A prefix test, because failure lines go on with the error text after the fixed part.
  bool logged(const std::string& prefix) const {
    for (const auto& line : log.lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// With automatic downloads on, `checkOnce` installs and relaunches before it returns, and nothing
// is offered.
TEST_F(SelfUpdaterTest, AutomaticUpdateReplacesTheBundleAndRelaunches) {
  auto updater = make(11);
  EXPECT_FALSE(updater->automaticallyDownloads());
  updater->setAutomaticallyDownloads(true);
  updater->checkOnce(false);
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::agent, bundle)->build, 11);
  EXPECT_EQ(relaunched, std::vector<fs::path>{bundle});
  EXPECT_TRUE(presenter->offered.empty());
}

// A build that is not newer, or a skipped build on a periodic check, gives no offer. A check the
// user asked for offers even a skipped build, and skipping a different build has no effect.
TEST_F(SelfUpdaterTest, WhatACheckDoesWithTheFeedsNewestBuild) {
  struct Case {
    const char* name;
    std::int64_t feedBuild;
    bool automatic;
    std::optional<std::string> skipped;
    bool userInitiated;
    std::vector<std::int64_t> offered;
  };
  const Case cases[] = {
      {"not newer", 10, false, std::nullopt, false, {}},
      {"newer, automatic off", 11, false, std::nullopt, false, {11}},
      {"skipped", 11, false, "11", false, {}},
      {"skipped but asked for", 11, false, "11", true, {11}},
      {"another build skipped", 11, false, "12", false, {11}},
  };
  std::shared_ptr<SelfUpdater> updater;
  for (const auto& c : cases) {
    // The presenter and defaults persist across cases, so the recorded offers and the skipped key
    // are reset each time.
    presenter->offered.clear();
    defaults->remove(std::string(kSelfUpdateSkippedVersionKey));
    if (c.skipped) defaults->set(std::string(kSelfUpdateSkippedVersionKey), *c.skipped);
    // Reassigning releases the previous case's updater.
    updater = make(c.feedBuild);
    updater->setAutomaticallyDownloads(c.automatic);
    updater->checkOnce(c.userInitiated);
    EXPECT_EQ(presenter->offered, c.offered) << c.name;
    // No case installs, because automatic downloads are off in all of them.
    EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::agent, bundle)->build, 10) << c.name;
  }
  EXPECT_TRUE(relaunched.empty());
  // `last` is the offer from the final case, and its installed version comes from
  // `currentVersion`.
  EXPECT_EQ(presenter->last->installedVersion, "1.0");
  // Accepting the offer installs it, off the caller's thread.
  presenter->last->install();
  // Polled, because the install runs on another thread.
  ASSERT_TRUE(quorlin::testing::eventually([&] { return !relaunchedNow().empty(); }));
  EXPECT_EQ(relaunchedNow(), std::vector<fs::path>{bundle});
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::agent, bundle)->build, 11);
}

// A check the user asked for always ends in an up-to-date or a failure call. A periodic check
// stays silent and only logs.
TEST_F(SelfUpdaterTest, ACheckTheUserAskedForAlwaysAnswers) {
  struct Case {
    const char* name;
    std::int64_t feedBuild;
    bool enclosure;
    bool feedReachable;
    bool userInitiated;
    std::vector<std::string> upToDate;
    std::vector<std::string> failures;
    std::string logLine;
  };
  const Case cases[] = {
      {"up to date, asked", 10, true, true, true, {"1.0"}, {}, ""},
      {"up to date, periodic", 10, true, true, false, {}, {}, ""},
      {"no download address, asked",
       11,
       false,
       true,
       true,
       {},
       {"Quorlin 1.11 can\u2019t be installed: the update feed gives no download address for it."},
       "[QuorlinAgent.Updater] 1.11 (11) has no download address in the feed"},
      {"no download address, periodic",
       11,
       false,
       true,
       false,
       {},
       {},
       "[QuorlinAgent.Updater] 1.11 (11) has no download address in the feed"},
      {"feed unreachable, asked",
       11,
       true,
       false,
       true,
       {},
       {"Couldn\u2019t check for updates: "},
       "[QuorlinAgent.Updater] check failed: "},
  };
  for (const auto& c : cases) {
    // `make` reads the `presenter` field, so each case's updater reports to a fresh recorder.
    presenter = std::make_shared<RecordingPresenter>();
    log.clear();
    withEnclosure = c.enclosure;
    // When false, the feed request gets a 404; that is the "unreachable" case.
    feedServed = c.feedReachable;
    auto updater = make(c.feedBuild);
    updater->checkOnce(c.userInitiated);
    EXPECT_TRUE(presenter->offered.empty()) << c.name;
    EXPECT_EQ(presenter->upToDates, c.upToDate) << c.name;
    ASSERT_EQ(presenter->failures.size(), c.failures.size()) << c.name;
    for (std::size_t i = 0; i < c.failures.size(); ++i)
      EXPECT_EQ(presenter->failures[i].rfind(c.failures[i], 0), 0u) << c.name << ": " << presenter->failures[i];
    // An empty `logLine` means the case does not check the log.
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logged(c.logLine)) << c.name << ": " << c.logLine;
    }
  }
  EXPECT_TRUE(relaunched.empty());
}

// Made with no presenter, the check only logs. The held offer is delivered once `setPresenter` is
// called, carrying the notes fetched over HTTP.
TEST_F(SelfUpdaterTest, AnOfferCarriesItsReleaseNotesAndWaitsForAPresenter) {
  notesLink = server.base() + "/notes.html";
  presenter = nullptr;
  auto updater = make(11);
  updater->checkOnce(false);
  EXPECT_TRUE(log.contains("[QuorlinAgent.Updater] 1.11 (11) is available; automatic updates are off"));
  auto late = std::make_shared<RecordingPresenter>();
  updater->setPresenter(late);
  ASSERT_EQ(late->offered, std::vector<std::int64_t>{11});
  EXPECT_EQ(late->last->releaseNotes, "<h1>Fixes</h1>");
  // A link that is not a web page is never fetched.
  notesLink = "file:///etc/passwd";
  updater->checkOnce(true);
  ASSERT_EQ(late->offered.size(), 2u);
  EXPECT_FALSE(late->last->releaseNotes.has_value());

  // Skip keeps the periodic check from offering the build again.
  late->last->skip();
  // After `skip`, a periodic check makes no third offer, and the skipped key holds the build as
  // text.
  updater->checkOnce(false);
  EXPECT_EQ(late->offered.size(), 2u);
  EXPECT_EQ(defaults->stringValue(std::string(kSelfUpdateSkippedVersionKey)), "11");
}

// The feed is fine, so the offer is made. The broken image makes the background install fail,
// which is reported because the user asked. The bundle stays at build 10 and nothing relaunches.
TEST_F(SelfUpdaterTest, AFailedInstallTheUserAskedForIsReported) {
  image = "not an image";
  auto updater = make(11);
  updater->checkOnce(true);
  ASSERT_TRUE(presenter->last.has_value());
  presenter->last->install();
  ASSERT_TRUE(quorlin::testing::eventually([&] { return !presenter->failuresNow().empty(); }));
  EXPECT_EQ(presenter->failuresNow()[0].rfind("The update couldn\u2019t be installed: ", 0), 0u)
      << presenter->failuresNow()[0];
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::agent, bundle)->build, 10);
}

// The install is refused even though the image is signed, and the failure is only logged, because
// the check was periodic.
TEST_F(SelfUpdaterTest, AnImageThatIsNotNewerIsRefused) {
  image = fake::makeImage(fake::bundleEntries("QuorlinAgent.app", "com.quorlin.agent", "10", "1.0", "QuorlinAgent"));
  auto updater = make(11);  // the feed claims 11, the image holds 10
  updater->setAutomaticallyDownloads(true);
  updater->checkOnce(false);
  EXPECT_TRUE(relaunched.empty());
  EXPECT_TRUE(log.contains("[QuorlinAgent.Updater] update failed: The downloaded image didn\u2019t contain the app."));
}

// The controller over an updater that records what it is asked.
class UpdaterControllerTest : public ::testing::Test {
 protected:
  // `feedValue` and `present` go into the bundle info as given. With `inBundle` false, no bundle
  // path is set (the build-tree case). Each updater built by the factory records its feed URL,
  // shares `defaults` and reads through `transport`. Delayed jobs are recorded and never run on
  // their own.
  std::shared_ptr<UpdaterController> make(std::optional<std::string> feedValue, bool present = true,
                                          bool inBundle = true) {
    UpdaterController::Dependencies dependencies;
    if (inBundle) dependencies.bundle = folder / "QuorlinAgent.app";
    BundleInfo info;
    info.updateFeedURL = std::move(feedValue);
    info.updateFeedURLPresent = present;
    dependencies.info = info;
    dependencies.makeUpdater = [this](const std::string& feedURL) {
      feeds.push_back(feedURL);
      SelfUpdater::Dependencies updater;
      updater.feedURL = feedURL;
      updater.defaults = defaults;
      updater.feed = AppcastFeed(transport);
      // Ignores the requested duration and waits an hour unless stopped, so after its first check
      // the loop idles for the rest of the test.
      updater.sleep = [](std::chrono::steady_clock::duration, std::stop_token stop) {
        return platform::sleepFor(std::chrono::hours(1), stop);
      };
      return SelfUpdater::make(std::move(updater));
    };
    dependencies.log = log.function();
    dependencies.after = [this](std::chrono::milliseconds delay, std::function<void()> job) {
      delays.push_back(delay);
      jobs.push_back(std::move(job));
    };
    return UpdaterController::make(std::move(dependencies));
  }

  quorlin::testing::TemporaryFolder folder;
  quorlin::testing::LogCapture log;
  std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "defaults.json");
  // By default every feed read throws, so checks fail without network. Tests that need another
  // transport assign it before calling `make`.
  FeedTransport transport = [](const std::string&) -> FeedResponse { throw std::runtime_error("offline"); };
  std::vector<std::string> feeds;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> jobs;
};

// Blank values (spaces and tabs, or none at all) do not start the updater. Surrounding spaces and
// tabs are trimmed from the description, but a leading line break is kept and the updater starts.
// Each case logs exactly one line.
TEST_F(UpdaterControllerTest, StartsOnlyWithAFeedValueThatIsNotBlank) {
  const std::string notStarted = "[QuorlinAgent.Updater] feed URL missing or placeholder \u2014 updater not started";
  struct Case {
    std::optional<std::string> value;
    bool started;
    std::string description;
  };
  const Case cases[] = {
      {" \t ", false, " \t "},
      {std::nullopt, false, "<no feed URL>"},
      {"  http://127.0.0.1:9/appcast/agent.xml\t", true, "http://127.0.0.1:9/appcast/agent.xml"},
      {"\nx", true, "\nx"},
  };
  for (const auto& c : cases) {
    log.clear();
    auto controller = make(c.value);
    EXPECT_EQ(controller->updater()->isStarted(), c.started) << c.description;
    EXPECT_EQ(controller->feedDescription(), c.description);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{c.started ? "[QuorlinAgent.Updater] updater started; feed: " + c.description
                                                 : notStarted});
  }
}

// Before starting, a check is ignored and logged. Once started and idle, a check shows "checking"
// and schedules a 2000 ms job, and running that job clears the state.
TEST_F(UpdaterControllerTest, ACheckIsIgnoredUntilStartedAndShowsCheckingForTwoSeconds) {
  auto unstarted = make(std::nullopt);
  log.clear();
  unstarted->checkForUpdates();
  EXPECT_FALSE(unstarted->isChecking());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[QuorlinAgent.Updater] the updater cannot check right now \u2014 request ignored"});

  auto started = make("http://127.0.0.1:9/appcast/agent.xml");
  // Let the first check of the loop end, so a check may start.
  ASSERT_TRUE(quorlin::testing::eventually([&] { return started->updater()->canCheckForUpdates(); }));
  started->checkForUpdates();
  EXPECT_TRUE(started->isChecking());
  ASSERT_EQ(delays, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  jobs[0]();
  EXPECT_FALSE(started->isChecking());
}

// A feed that counts its reads and holds each one until it is let through; a read may outlive the
// test that gave up on it, so the transport shares the feed.
struct HeldFeed : std::enable_shared_from_this<HeldFeed> {
  FeedTransport transport() {
    // The lambda holds a shared_ptr, so the feed stays alive while a read is still blocked.
    return [feed = shared_from_this()](const std::string&) -> FeedResponse {
      std::unique_lock lock(feed->mutex);
      ++feed->reads;
      // Waits up to `kPatience` for `open`, then throws either way, so every read fails. Once
      // open, later reads throw at once.
      feed->changed.wait_for(lock, quorlin::testing::kPatience, [&] { return feed->open; });
      throw std::runtime_error("offline");
    };
  }
  int readsNow() {
    std::lock_guard guard(mutex);
    return reads;
  }
  void letThrough() {
    std::lock_guard guard(mutex);
    open = true;
    // Notified under the lock, so a waiting read cannot miss the change.
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool open = false;
};

// The loop's first check runs from the start on, and a check asked of the updater always runs: a
// check the controller was told may start is never dropped for one the loop is about to run.
TEST_F(UpdaterControllerTest, TheFirstCheckRunsFromTheStartAndNoAskedCheckIsDropped) {
  auto feed = std::make_shared<HeldFeed>();
  transport = feed->transport();
  auto controller = make("http://127.0.0.1:9/appcast/agent.xml");
  auto updater = controller->updater();
  // The first check is already in flight, so no check is allowed yet.
  EXPECT_FALSE(updater->canCheckForUpdates());
  ASSERT_TRUE(quorlin::testing::eventually([&] { return feed->readsNow() == 1; }));
  log.clear();
  controller->checkForUpdates();
  EXPECT_FALSE(controller->isChecking());
  EXPECT_TRUE(log.contains("[QuorlinAgent.Updater] the updater cannot check right now \u2014 request ignored"));

  std::atomic<bool> finished = false;
  // Asked of the updater directly, this check is not dropped even though the first one is still
  // blocked. After the release, both reads have happened.
  updater->checkForUpdates([&] { finished = true; });
  feed->letThrough();
  ASSERT_TRUE(quorlin::testing::eventually([&] { return finished.load(); }));
  EXPECT_EQ(feed->readsNow(), 2);

  // Once the updater is idle again, the controller's check goes through and makes a third read.
  ASSERT_TRUE(quorlin::testing::eventually([&] { return updater->canCheckForUpdates(); }));
  controller->checkForUpdates();
  EXPECT_TRUE(controller->isChecking());
  EXPECT_TRUE(quorlin::testing::eventually([&] { return feed->readsNow() == 3; }));
}

// Records each alert as "message|first|second" and returns the scripted answer. `std::nullopt`
// gives no answer, and the tests expect nothing to be written for it.
struct ScriptedAlerts : UpdateAlerts {
  explicit ScriptedAlerts(std::optional<bool> answer) : answer(answer) {}
  std::optional<bool> runConsentAlert(const std::string& message, const std::string& informative,
                                      const std::string& first, const std::string& second) override {
    shown.push_back(message + "|" + first + "|" + second);
    this->informative = informative;
    return answer;
  }
  std::optional<bool> answer;
  std::vector<std::string> shown;
  std::string informative;
};

// The prompt appears only when the controller can update itself: a bundle with a feed that is not
// blank.
TEST_F(UpdaterControllerTest, ConsentIsAskedOnlyWhereTheAgentUpdatesItself) {
  struct Case {
    const char* name;
    std::optional<std::string> feed;
    bool inBundle;
    bool canUpdateItself;
  };
  const Case cases[] = {
      {"bundle with a feed", "http://127.0.0.1:9/appcast/agent.xml", true, true},
      {"bundle without a feed", std::nullopt, true, false},
      {"bundle with a blank feed", " \t", true, false},
      {"build tree", "http://127.0.0.1:9/appcast/agent.xml", false, false},
  };
  for (const auto& c : cases) {
    // Cleared each case, because the defaults are shared.
    defaults->remove(UpdateConsent::kShownKey);
    auto controller = make(c.feed, true, c.inBundle);
    EXPECT_EQ(controller->canUpdateItself(), c.canUpdateItself) << c.name;
    ScriptedAlerts alerts(false);
    UpdateConsent::presentIfNeeded(*controller, *defaults, &alerts, log.function());
    EXPECT_EQ(alerts.shown.size(), c.canUpdateItself ? 1u : 0u) << c.name;
    // The shown key is written only when the prompt was shown.
    EXPECT_EQ(defaults->boolValue(UpdateConsent::kShownKey), c.canUpdateItself) << c.name;
  }
}

TEST_F(UpdaterControllerTest, ConsentIsAskedOnceAndHeadlessWritesNothing) {
  auto controller = make("http://127.0.0.1:9/appcast/agent.xml");
  log.clear();
  UpdateConsent::presentIfNeeded(*controller, *defaults, nullptr, log.function());
  ScriptedAlerts unshown(std::nullopt);
  UpdateConsent::presentIfNeeded(*controller, *defaults, &unshown, log.function());
  EXPECT_FALSE(defaults->value(UpdateConsent::kShownKey));
  EXPECT_FALSE(defaults->value(std::string(kSelfUpdateAutomaticallyDownloadsKey)));

  ScriptedAlerts turnOff(false);
  // A false answer sets the shown key and turns automatic downloads off.
  UpdateConsent::presentIfNeeded(*controller, *defaults, &turnOff, log.function());
  EXPECT_EQ(turnOff.shown, std::vector<std::string>{"Quorlin keeps itself up to date|Keep Automatic Updates|Turn Off"});
  EXPECT_EQ(turnOff.informative,
            "The menu-bar agent installs its own updates automatically so fixes reach you without clicks. You can turn "
            "this off now or any time in Settings \u2192 Apps. Lumtara and Gravellion always ask before updating.");
  EXPECT_TRUE(defaults->boolValue(UpdateConsent::kShownKey));
  EXPECT_EQ(defaults->value(std::string(kSelfUpdateAutomaticallyDownloadsKey)), platform::Json(false));
  ScriptedAlerts keep(true);
  // The shown key is already set, so nothing is shown and the log holds only the earlier decline.
  UpdateConsent::presentIfNeeded(*controller, *defaults, &keep, log.function());
  EXPECT_TRUE(keep.shown.empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[UpdateConsent] auto-updates declined"});

  // Clearing the key asks again, and a true answer turns automatic downloads on.
  defaults->remove(UpdateConsent::kShownKey);
  UpdateConsent::presentIfNeeded(*controller, *defaults, &keep, log.function());
  EXPECT_TRUE(controller->updater()->automaticallyDownloads());
  EXPECT_TRUE(log.contains("[UpdateConsent] auto-updates accepted"));
}

TEST(AgentRelauncher, ArgumentsOfTheNewAgent) {
  quorlin::testing::TemporaryFolder folder;
  testing::writeBundle(folder / "Q.app", testing::bundleKeys("com.quorlin.agent", "2", "2", "QuorlinAgent"),
                       "QuorlinAgent");
  // The executable inside Contents/MacOS comes first and "-v" is kept. The "--open-url" pair and
  // the old "--replacing 5" are dropped, and "--replacing" is followed by the given 42.
  EXPECT_EQ(
      AgentRelauncher::relaunchArguments(folder / "Q.app", {"--open-url", "quorlin://x", "--replacing", "5", "-v"}, 42),
      (std::vector<std::string>{(folder / "Q.app/Contents/MacOS/QuorlinAgent").string(), "-v", "--replacing", "42"}));
  testing::writeBundle(folder / "Bad.app", {{"CFBundleExecutable", "../x"}});
  // An executable name that climbs out of the bundle throws instead of building a path.
  EXPECT_THROW(AgentRelauncher::relaunchArguments(folder / "Bad.app", {}, 1), platform::Error);
}

}  // namespace
}  // namespace quorlin::apps
