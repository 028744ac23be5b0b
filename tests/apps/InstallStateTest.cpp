/*
 * Checks the labels of InstallPhase, and checks InstallState, which runs product installs and
 * publishes each product's phase and installed flag to observers. The fixture builds each
 * InstallState over a real AppInstaller. Its downloads come from a loopback HTTP server, its
 * bundles land in a temporary Applications folder, and its registration always succeeds. Work
 * completes through a PlainMainLoop set as the shared main executor, so tests drain that loop
 * until the state they wait for appears. The delay after a finished install is captured instead of
 * run, so a test moves from done back to idle itself.
 */
#include "QuorlinAgent/apps/InstallState.h"

#include <gtest/gtest.h>

#include "ImageMaker.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "platform/LoopbackHttpServer.h"
#include "support/EnvironmentScope.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace quorlin::apps {
namespace {

namespace fs = std::filesystem;
using Server = platform::testing::LoopbackHttpServer;

TEST(InstallPhase, Labels) {
  struct Case {
    InstallPhase phase;
    std::optional<std::string> label;
  };
  // Percentages are cut down, not rounded: 0.426 shows 42% and 0.999 shows 99%. idle and done have
  // no label.
  const Case cases[] = {
      {InstallPhase::downloading(0), "Downloading\u2026 0%"},
      {InstallPhase::downloading(0.426), "Downloading\u2026 42%"},
      {InstallPhase::downloading(0.999), "Downloading\u2026 99%"},
      {InstallPhase::downloading(1), "Downloading\u2026 100%"},
      {InstallPhase::mounting(), "Opening image\u2026"},
      {InstallPhase::copying(), "Installing\u2026"},
      {InstallPhase::finishing(), "Finishing\u2026"},
      {InstallPhase::failed("Download failed (HTTP 404)."), "Download failed (HTTP 404)."},
      {InstallPhase::idle(), std::nullopt},
      {InstallPhase::done("/x.app"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.phase.label(), c.label);
}

class InstallStateTest : public ::testing::Test {
 protected:
  InstallStateTest() {
    platform::MainExecutor::setShared(loop);
    // TMPDIR points into the test folder, so temporary files made through it stay inside that
    // folder.
    environment.set("TMPDIR", folder.path().string());
  }

  std::shared_ptr<InstallState> make(const std::string& base) {
    AppInstaller::Dependencies installer;
    installer.publicKey = [] { return std::string(fake::kTestPublicKeyBase64); };
    installer.applications = [this] { return folder / "Applications"; };
    installer.registerBundle = [](UpdatableApp, const fs::path&, const fs::path&) { return true; };
    installer.log = [](const std::string&) {};
    InstallState::Dependencies dependencies;
    dependencies.installer = std::make_shared<AppInstaller>(base, installer);
    // Only lumtara can read as installed, and only while lumtaraThere is set.
    dependencies.isInstalled = [this](UpdatableApp product) {
      return product == UpdatableApp::lumtara && lumtaraThere;
    };
    // The continuation is stored instead of run, so the phase stays done until the test calls it.
    dependencies.afterDoneDelay = [this](std::function<void()> then) { delayed.push_back(std::move(then)); };
    return InstallState::make(std::move(dependencies));
  }

  bool runUntil(const std::function<bool()>& condition) {
    return quorlin::testing::eventually([&] {
      // Each try drains the loop for 20 ms so that posted work runs before the condition is read
      // again.
      loop->drain(std::chrono::milliseconds(20));
      return condition();
    });
  }

  std::shared_ptr<platform::PlainMainLoop> loop = std::make_shared<platform::PlainMainLoop>();
  quorlin::testing::TemporaryFolder folder;
  quorlin::testing::EnvironmentScope environment;
  bool lumtaraThere = false;
  std::vector<std::function<void()>> delayed;
};

TEST_F(InstallStateTest, RefreshSetsBothProductsInPanelOrder) {
  auto state = make("http://127.0.0.1:1/");
  std::vector<std::size_t> sizes;
  auto subscription = state->observe(InstallState::kInstalled, [&] { sizes.push_back(state->installed().size()); });
  state->refreshInstalled();
  // Observers are notified once per product as its entry is added, so the map holds 1 and then 2
  // entries.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(state->installed(),
            (std::map<UpdatableApp, bool>{{UpdatableApp::gravellion, false}, {UpdatableApp::lumtara, false}}));
  lumtaraThere = true;
  state->refreshInstalled();
  EXPECT_TRUE(state->installed().at(UpdatableApp::lumtara));
}

TEST_F(InstallStateTest, FirstInstallShowsItsPhasesThenRestsAndABusyProductIgnoresClicks) {
  auto image = fake::makeImage(fake::bundleEntries("Gravellion-devid.app", "com.quorlin.gravellion", "5", "5.0", "G"));
  std::vector<std::string> targets;
  std::mutex mutex;
  Server server([&](const Server::Request& request) {
    {
      std::lock_guard guard(mutex);
      targets.push_back(request.target);
    }
    Server::Response response;
    response.body = request.target.ends_with(".sig") ? fake::signImage(image) : image;
    return response;
  });
  auto state = make("http://127.0.0.1:" + std::to_string(server.port()));
  std::vector<InstallPhase> seen;
  auto subscription =
      state->observe(InstallState::kPhase, [&] { seen.push_back(state->phase().at(UpdatableApp::gravellion)); });
  state->install(UpdatableApp::gravellion);
  // install sets downloading at 0% before it returns. The product is therefore busy at once, and
  // the second call is ignored.
  EXPECT_EQ(state->statusText(UpdatableApp::gravellion), "Downloading\u2026 0%");
  EXPECT_EQ(state->progress(UpdatableApp::gravellion), 0.0);
  state->install(UpdatableApp::gravellion);  // busy: nothing happens
  ASSERT_TRUE(runUntil([&] { return state->installed().count(UpdatableApp::gravellion) > 0; }));
  EXPECT_TRUE(state->installed().at(UpdatableApp::gravellion));
  // The install records only gravellion. lumtara was never refreshed, so it has no entry.
  EXPECT_FALSE(state->installed().count(UpdatableApp::lumtara));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, InstallPhase::Kind::done);
  EXPECT_EQ(state->statusText(UpdatableApp::gravellion), std::nullopt);
  EXPECT_FALSE(state->progress(UpdatableApp::gravellion));
  ASSERT_EQ(delayed.size(), 1u);
  delayed[0]();
  EXPECT_EQ(state->phase().at(UpdatableApp::gravellion), InstallPhase::idle());
  EXPECT_TRUE(fs::exists(folder / "Applications" / "Gravellion-devid.app" / "Contents" / "MacOS" / "G"));
  std::lock_guard guard(mutex);
  // The signature is requested before the image. The base here has no trailing slash, and the
  // paths still come out with a single slash.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/download/gravellion.sig", "/api/v1/download/gravellion"}));
}

TEST_F(InstallStateTest, FailedInstallShowsTheErrorAndMayStartAgain) {
  Server server([](const Server::Request&) { return Server::Response{404, {}, "no"}; });
  auto state = make("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  state->install(UpdatableApp::lumtara);
  ASSERT_TRUE(runUntil([&] { return state->phase().at(UpdatableApp::lumtara).kind == InstallPhase::Kind::failed; }));
  // Nothing is served, so the signature, asked for first, is missing.
  EXPECT_EQ(state->statusText(UpdatableApp::lumtara),
            "The downloaded image couldn\u2019t be verified: no signature (HTTP 404)");
  EXPECT_FALSE(state->installed().count(UpdatableApp::lumtara));
  state->install(UpdatableApp::lumtara);
  // A failed product isn't busy, so a new install starts straight away at downloading 0%.
  EXPECT_EQ(state->phase().at(UpdatableApp::lumtara), InstallPhase::downloading(0));
  ASSERT_TRUE(runUntil([&] { return state->phase().at(UpdatableApp::lumtara).kind == InstallPhase::Kind::failed; }));
}

}  // namespace
}  // namespace quorlin::apps
