/*
 * Checks RevertManager. It installs an earlier release of the agent or a product, stores the
 * replaced build under a skip key, and relaunches the agent after reverting it. The fixture builds
 * each manager over a real AppInstaller and an UpdateHub whose feed always throws. Lambdas record
 * which identifiers are checked for running, return bundles from the bundles map, and record or
 * refuse relaunches. Release images and their signatures come from a loopback server that records
 * every path it is asked for. Revert work is posted to a PlainMainLoop, which tests drain until
 * the phase is no longer busy.
 */
#include "QuorlinAgent/apps/RevertManager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "BundleFixture.h"
#include "ImageMaker.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/apps/SelfUpdater.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "platform/LoopbackHttpServer.h"
#include "support/EnvironmentScope.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace quorlin::apps {
namespace {

namespace fs = std::filesystem;
using Server = platform::testing::LoopbackHttpServer;

class RevertManagerTest : public ::testing::Test {
 protected:
  RevertManagerTest() {
    platform::MainExecutor::setShared(loop);
    environment.set("TMPDIR", folder.path().string());
    // The hub's transport always throws and its installed list is empty. Its feed URL for each app
    // is just rawValue(app).
    UpdateHub::Dependencies hubDependencies{
        AppcastFeed([](const std::string&) -> FeedResponse { throw std::runtime_error("x"); }),
        [] { return std::vector<InstalledAppInfo>{}; },
        {},
        defaults};
    hubDependencies.feedURL = [](UpdatableApp app) { return std::string(rawValue(app)); };
    hub = UpdateHub::make(std::move(hubDependencies));
  }
  // A revert's task outlives the call that started it, and its last step may come after what a
  // test waits for: every manager is let go before the next test replaces the main loop that the
  // task posts to.
  ~RevertManagerTest() override {
    EXPECT_TRUE(quorlin::testing::eventually([&] {
      loop->drain(std::chrono::milliseconds(20));
      return std::all_of(made.begin(), made.end(), [](const auto& manager) { return manager.expired(); });
    }));
  }

  std::shared_ptr<RevertManager> make() {
    RevertManager::Dependencies dependencies;
    dependencies.hub = hub;
    dependencies.defaults = defaults;
    AppInstaller::Dependencies installer;
    installer.publicKey = [] { return std::string(fake::kTestPublicKeyBase64); };
    installer.applications = [this] { return folder / "Applications"; };
    installer.registerBundle = [](UpdatableApp, const fs::path&, const fs::path&) { return true; };
    installer.log = [](const std::string&) {};
    // The revert's downloads reach the loopback server through gravellionBase for every product,
    // as the recorded request paths show.
    dependencies.installer = std::make_shared<AppInstaller>("http://127.0.0.1:1/", installer);
    dependencies.gravellionBase = server.base();
    // Each identifier asked about is recorded, so tests can check which products were checked for
    // running.
    dependencies.isRunning = [this](std::string_view identifier) {
      looked.emplace_back(identifier);
      return running.count(std::string(identifier)) > 0;
    };
    dependencies.bundleURL = [this](UpdatableApp app) -> std::optional<fs::path> {
      auto found = bundles.find(app);
      if (found == bundles.end()) return std::nullopt;
      return found->second;
    };
    dependencies.relaunchAgent = [this](const fs::path& bundle) {
      // The thrown platform::Error's message shows up in the failed label.
      if (relaunchFails) throw platform::Error("test", 1, "no such program");
      relaunched.push_back(bundle);
    };
    auto manager = RevertManager::make(std::move(dependencies));
    made.push_back(manager);
    return manager;
  }

  Server::Response serve(const Server::Request& request) {
    Server::Response response;
    std::lock_guard guard(mutex);
    requests.push_back(request.target);
    // A .sig request looks up the image at the same path minus its four-character suffix and gets
    // that image's signature. Unknown paths get 404.
    auto image = images.find(request.target.ends_with(".sig") ? request.target.substr(0, request.target.size() - 4)
                                                              : request.target);
    if (image == images.end()) return {404, {}, "none"};
    response.body = request.target.ends_with(".sig") ? fake::signImage(image->second) : image->second;
    return response;
  }

  // Runs the main loop until the application's phase is no longer busy and `also` holds (the
  // installer's own "done" arrives before the revert's last step).
  bool settle(
      const std::shared_ptr<RevertManager>& manager, UpdatableApp app,
      const std::function<bool()>& also = [] { return true; }) {
    return quorlin::testing::eventually([&] {
      loop->drain(std::chrono::milliseconds(20));
      auto found = manager->phase().find(app);
      // A product missing from the phase map hasn't started, so it never counts as settled.
      return found != manager->phase().end() && !found->second.isBusy() && also();
    });
  }

  std::shared_ptr<platform::PlainMainLoop> loop = std::make_shared<platform::PlainMainLoop>();
  quorlin::testing::TemporaryFolder folder;
  quorlin::testing::EnvironmentScope environment;
  std::mutex mutex;
  std::map<std::string, std::string> images;
  std::vector<std::string> requests;
  Server server{[this](const Server::Request& request) { return serve(request); }};
  std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "defaults.json");
  std::shared_ptr<UpdateHub> hub;
  std::set<std::string> running;
  std::vector<std::string> looked;
  std::map<UpdatableApp, fs::path> bundles;
  std::vector<fs::path> relaunched;
  bool relaunchFails = false;
  // Managers are held weakly so the destructor can wait until every manager's task has let go of
  // it.
  std::vector<std::weak_ptr<RevertManager>> made;
};

TEST_F(RevertManagerTest, RefusalsDownloadNothing) {
  // Both products are running, so their reverts are refused before anything is downloaded.
  running = {"com.quorlin.lumtara", "com.quorlin.gravellion"};
  auto manager = make();
  struct Case {
    UpdatableApp app;
    const char* version;
    std::string label;
  };
  const Case cases[] = {
      {UpdatableApp::lumtara, "1.0", "Quit Lumtara first, then try Revert again."},
      {UpdatableApp::gravellion, "1.0", "Quit Gravellion first, then try Revert again."},
      {UpdatableApp::agent, "../../x", "Couldn't build a download link for ../../x."},
      {UpdatableApp::agent, "", "Couldn't build a download link for ."},
  };
  // The agent isn't checked for running. Its version must form a download link, so a version with
  // ../ or an empty version is refused, and the label quotes it.
  for (const auto& c : cases) {
    // 9 is the build being replaced, and a refusal must not store it as skipped.
    manager->revert(c.app, AppcastItem{1, c.version}, 9);
    EXPECT_EQ(manager->label(c.app), c.label);
  }
  // Only the two products were looked up, in the order of the cases.
  EXPECT_EQ(looked, (std::vector<std::string>{"com.quorlin.lumtara", "com.quorlin.gravellion"}));
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(defaults->value(updateSkipKey(UpdatableApp::agent)));
}

TEST_F(RevertManagerTest, ProductRevertReplacesItsBundleAndSkipsTheReplacedBuild) {
  auto current = folder / "Apps" / "My Lumtara.app";
  testing::writeBundle(current, testing::bundleKeys("com.quorlin.lumtara", "30", "3.0", "Lumtara"), "Lumtara");
  bundles[UpdatableApp::lumtara] = current;
  images["/downloads/Lumtara-2.0.dmg"] =
      fake::makeImage(fake::bundleEntries("Lumtara-devid.app", "com.quorlin.lumtara", "20", "2.0", "Lumtara"));
  auto manager = make();
  // Reverting to 2.0 replaces build 30. The phase is already Downloading 0% when revert returns.
  manager->revert(UpdatableApp::lumtara, AppcastItem{20, "2.0"}, 30);
  EXPECT_EQ(manager->label(UpdatableApp::lumtara), "Downloading\u2026 0%");
  // A second revert while the first is busy does nothing.
  manager->revert(UpdatableApp::lumtara, AppcastItem{10, "1.0"}, 30);
  ASSERT_TRUE(settle(manager, UpdatableApp::lumtara,
                     [&] { return defaults->value(updateSkipKey(UpdatableApp::lumtara)).has_value(); }));
  // The image's Lumtara-devid.app is installed at the existing My Lumtara.app path, which keeps
  // its name and now reads build 20.
  EXPECT_EQ(manager->phase().at(UpdatableApp::lumtara), InstallPhase::done(current.string()));
  EXPECT_EQ(manager->label(UpdatableApp::lumtara), std::nullopt);
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::lumtara, current)->build, 20);
  // The replaced build, 30, is stored under the product's skip key. The agent's self-update key
  // stays unset and nothing is relaunched.
  EXPECT_EQ(defaults->value(updateSkipKey(UpdatableApp::lumtara)), platform::Json(30));
  EXPECT_FALSE(defaults->value(std::string(kSelfUpdateSkippedVersionKey)));
  EXPECT_TRUE(relaunched.empty());
  std::lock_guard guard(mutex);
  // The signature is fetched before the image, and the second revert, made while busy, sent no
  // request.
  EXPECT_EQ(requests, (std::vector<std::string>{"/downloads/Lumtara-2.0.dmg.sig", "/downloads/Lumtara-2.0.dmg"}));
}

TEST_F(RevertManagerTest, ProductWithoutABundleGoesToTheDefaultPlaceWithoutASkip) {
  images["/downloads/Gravellion-2.4.1.dmg"] =
      fake::makeImage(fake::bundleEntries("Gravellion-devid.app", "com.quorlin.gravellion", "241", "2.4.1", "G"));
  auto manager = make();
  // No bundle is known for gravellion and no replaced build is given.
  manager->revert(UpdatableApp::gravellion, AppcastItem{241, "2.4.1"}, std::nullopt);
  ASSERT_TRUE(settle(manager, UpdatableApp::gravellion));
  // The revert's own last step follows the installer's report.
  loop->drain(std::chrono::milliseconds(200));
  EXPECT_EQ(manager->phase().at(UpdatableApp::gravellion),
            InstallPhase::done((folder / "Applications" / "Gravellion-devid.app").string()));
  EXPECT_FALSE(defaults->value(updateSkipKey(UpdatableApp::gravellion)));
}

TEST_F(RevertManagerTest, AgentRevertSkipsInBothPlacesAndRelaunchesOrSaysWhyNot) {
  auto current = folder / "Apps" / "QuorlinAgent.app";
  testing::writeBundle(current, testing::bundleKeys("com.quorlin.agent", "50", "5.0", "QuorlinAgent"), "QuorlinAgent");
  bundles[UpdatableApp::agent] = current;
  images["/downloads/QuorlinAgent-4.0.dmg"] =
      fake::makeImage(fake::bundleEntries("QuorlinAgent.app", "com.quorlin.agent", "40", "4.0", "QuorlinAgent"));
  running = {"com.quorlin.agent"};
  auto manager = make();
  // The agent is marked running, but its revert still goes ahead and ends with a relaunch from
  // current's path.
  manager->revert(UpdatableApp::agent, AppcastItem{40, "4.0"}, 50);
  ASSERT_TRUE(settle(manager, UpdatableApp::agent, [&] { return !relaunched.empty(); }));
  EXPECT_TRUE(looked.empty());
  EXPECT_EQ(relaunched, std::vector<fs::path>{current});
  EXPECT_EQ(defaults->value(updateSkipKey(UpdatableApp::agent)), platform::Json(50));
  // The skip is stored twice: as JSON 50 under the agent's update key and as the string 50 under
  // the self-update key.
  EXPECT_EQ(defaults->stringValue(std::string(kSelfUpdateSkippedVersionKey)), "50");

  relaunchFails = true;
  // The same revert may run again once the first has settled.
  manager->revert(UpdatableApp::agent, AppcastItem{40, "4.0"}, 50);
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    loop->drain(std::chrono::milliseconds(20));
    return manager->phase().at(UpdatableApp::agent).kind == InstallPhase::Kind::failed;
  }));
  // A relaunch failure turns the finished revert into a failed phase whose label quotes the
  // error's message.
  EXPECT_EQ(manager->label(UpdatableApp::agent),
            "Reverted, but couldn't relaunch: no such program. Quit and reopen Quorlin manually.");
}

TEST_F(RevertManagerTest, InstallFailureShowsTheInstallersText) {
  auto manager = make();
  manager->revert(UpdatableApp::gravellion, AppcastItem{1, "0.9"}, 5);
  ASSERT_TRUE(settle(manager, UpdatableApp::gravellion));
  // Nothing is served, so the signature, asked for first, is missing.
  EXPECT_EQ(manager->label(UpdatableApp::gravellion),
            "The downloaded image couldn\u2019t be verified: no signature (HTTP 404)");
  // The failed install writes no skip, even though a replaced build, 5, was given.
  EXPECT_FALSE(defaults->value(updateSkipKey(UpdatableApp::gravellion)));
}

}  // namespace
}  // namespace quorlin::apps
