#include <gtest/gtest.h>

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

struct RecordingPresenter : UpdatePresenter {
  void offer(const AppcastItem& item, std::function<void()> install) override {
    offered.push_back(item.build);
    this->install = std::move(install);
  }
  std::vector<std::int64_t> offered;
  std::function<void()> install;
};

class SelfUpdaterTest : public ::testing::Test {
 protected:
  SelfUpdaterTest() {
    environment.set("TMPDIR", folder.path().string());
    testing::writeBundle(bundle, testing::bundleKeys("com.quorlin.agent", "10", "1.0", "QuorlinAgent"), "QuorlinAgent");
    image = fake::makeImage(fake::bundleEntries("QuorlinAgent.app", "com.quorlin.agent", "11", "1.1", "QuorlinAgent"));
  }

  std::shared_ptr<SelfUpdater> make(std::int64_t feedBuild) {
    feedBuildServed = feedBuild;
    SelfUpdater::Dependencies dependencies;
    dependencies.bundle = bundle;
    dependencies.feedURL = server.base() + "/appcast/agent.xml";
    dependencies.currentBuild = 10;
    dependencies.defaults = defaults;
    AppInstaller::Dependencies installer;
    installer.publicKey = [] { return std::string(fake::kTestPublicKeyBase64); };
    installer.log = [](const std::string&) {};
    dependencies.installer = std::make_shared<AppInstaller>("http://127.0.0.1:1/", installer);
    dependencies.relaunch = [this](const fs::path& installed) { relaunched.push_back(installed); };
    dependencies.presenter = presenter;
    dependencies.log = log.function();
    return SelfUpdater::make(std::move(dependencies));
  }

  Server::Response serve(const Server::Request& request) {
    Server::Response response;
    if (request.target == "/appcast/agent.xml") {
      auto build = std::to_string(feedBuildServed);
      response.body =
          "<rss><channel><item><quorlin:version>" + build + "</quorlin:version><quorlin:shortVersionString>1." + build +
          "</quorlin:shortVersionString><enclosure url=\"" + server.base() +
          "/downloads/QuorlinAgent-1.1.dmg\" length=\"" + std::to_string(image.size()) + "\"/></item></channel></rss>";
    } else if (request.target == "/downloads/QuorlinAgent-1.1.dmg") {
      response.body = image;
    } else if (request.target == "/downloads/QuorlinAgent-1.1.dmg.sig") {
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
  Server server{[this](const Server::Request& request) { return serve(request); }};
  std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "defaults.json");
  std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
  std::vector<fs::path> relaunched;
};

TEST_F(SelfUpdaterTest, AutomaticUpdateReplacesTheBundleAndRelaunches) {
  auto updater = make(11);
  EXPECT_FALSE(updater->automaticallyDownloads());
  updater->setAutomaticallyDownloads(true);
  updater->checkOnce(false);
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::agent, bundle)->build, 11);
  EXPECT_EQ(relaunched, std::vector<fs::path>{bundle});
  EXPECT_TRUE(presenter->offered.empty());
}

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
    presenter->offered.clear();
    defaults->remove(std::string(kSelfUpdateSkippedVersionKey));
    if (c.skipped) defaults->set(std::string(kSelfUpdateSkippedVersionKey), *c.skipped);
    updater = make(c.feedBuild);
    updater->setAutomaticallyDownloads(c.automatic);
    updater->checkOnce(c.userInitiated);
    EXPECT_EQ(presenter->offered, c.offered) << c.name;
    EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::agent, bundle)->build, 10) << c.name;
  }
  EXPECT_TRUE(relaunched.empty());
  // Accepting the offer installs it.
  presenter->install();
  EXPECT_EQ(relaunched, std::vector<fs::path>{bundle});
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::agent, bundle)->build, 11);
}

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
  std::shared_ptr<UpdaterController> make(std::optional<std::string> feedValue, bool present = true) {
    UpdaterController::Dependencies dependencies;
    dependencies.bundle = folder / "QuorlinAgent.app";
    BundleInfo info;
    info.updateFeedURL = feedValue;
    info.updateFeedURLPresent = present;
    dependencies.info = info;
    dependencies.makeUpdater = [this](const std::string& feedURL) {
      feeds.push_back(feedURL);
      SelfUpdater::Dependencies updater;
      updater.feedURL = feedURL;
      updater.defaults = defaults;
      updater.feed = AppcastFeed([](const std::string&) -> FeedResponse { throw std::runtime_error("offline"); });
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
  std::vector<std::string> feeds;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> jobs;
};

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

TEST_F(UpdaterControllerTest, ConsentIsAskedOnceAndHeadlessWritesNothing) {
  auto controller = make(std::nullopt);
  log.clear();
  UpdateConsent::presentIfNeeded(*controller, *defaults, nullptr, log.function());
  ScriptedAlerts unshown(std::nullopt);
  UpdateConsent::presentIfNeeded(*controller, *defaults, &unshown, log.function());
  EXPECT_FALSE(defaults->value(UpdateConsent::kShownKey));
  EXPECT_FALSE(defaults->value(std::string(kSelfUpdateAutomaticallyDownloadsKey)));

  ScriptedAlerts turnOff(false);
  UpdateConsent::presentIfNeeded(*controller, *defaults, &turnOff, log.function());
  EXPECT_EQ(turnOff.shown, std::vector<std::string>{"Quorlin keeps itself up to date|Keep Automatic Updates|Turn Off"});
  EXPECT_EQ(turnOff.informative,
            "The menu-bar agent installs its own updates automatically so fixes reach you without clicks. You can turn "
            "this off now or any time in Settings \u2192 Apps. Lumtara and Gravellion always ask before updating.");
  EXPECT_TRUE(defaults->boolValue(UpdateConsent::kShownKey));
  EXPECT_EQ(defaults->value(std::string(kSelfUpdateAutomaticallyDownloadsKey)), platform::Json(false));
  ScriptedAlerts keep(true);
  UpdateConsent::presentIfNeeded(*controller, *defaults, &keep, log.function());
  EXPECT_TRUE(keep.shown.empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[UpdateConsent] auto-updates declined"});

  defaults->remove(UpdateConsent::kShownKey);
  UpdateConsent::presentIfNeeded(*controller, *defaults, &keep, log.function());
  EXPECT_TRUE(controller->updater()->automaticallyDownloads());
  EXPECT_TRUE(log.contains("[UpdateConsent] auto-updates accepted"));
}

TEST(AgentRelauncher, ArgumentsOfTheNewAgent) {
  quorlin::testing::TemporaryFolder folder;
  testing::writeBundle(folder / "Q.app", testing::bundleKeys("com.quorlin.agent", "2", "2", "QuorlinAgent"),
                       "QuorlinAgent");
  EXPECT_EQ(
      AgentRelauncher::relaunchArguments(folder / "Q.app", {"--open-url", "quorlin://x", "--replacing", "5", "-v"}, 42),
      (std::vector<std::string>{(folder / "Q.app/Contents/MacOS/QuorlinAgent").string(), "-v", "--replacing", "42"}));
  testing::writeBundle(folder / "Bad.app", {{"CFBundleExecutable", "../x"}});
  EXPECT_THROW(AgentRelauncher::relaunchArguments(folder / "Bad.app", {}, 1), platform::Error);
}

}  // namespace
}  // namespace quorlin::apps
