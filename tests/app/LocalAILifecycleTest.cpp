/*
 * Tests LocalAILifecycle built from an Environment of fakes: preferences with no picks, a fixed
 * bearer, an HTTP sender with a canned reply, a counting probe and a background runner. The
 * fixture's runner only queues jobs, so each test decides when the first probe runs by calling
 * them itself. start builds the provider registry and its log once, without waiting for that
 * probe. Each snapshot from tabProviders probes again, and stop cancels a running probe and waits
 * for it to end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "QuorlinAgent/app/LocalAILifecycle.h"
#include "QuorlinAgent/localai/CloudFallbackProvider.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "support/LogCapture.h"

namespace quorlin::app {
namespace {

// Picks no provider for any task and allows the cloud fallback, so every task falls through to the
// cloud.
class NoPicks : public localai::AIPreferencesProviding {
 public:
  std::optional<std::string> preferredProviderID(localai::AITask) const override { return std::nullopt; }
  bool cloudFallbackEnabled() const override { return true; }
};

struct LifecycleFixture : ::testing::Test {
  quorlin::testing::LogCapture lines;
  std::atomic<int> probes{0};
  // Jobs handed to runInBackground, left unrun until a test calls them.
  std::vector<std::function<void()>> background;
  platform::Date now = platform::Date(std::chrono::seconds(1'700'000'000));
  std::shared_ptr<LocalAILifecycle> lifecycle;

  void SetUp() override {
    LocalAILifecycle::Environment environment;
    environment.preferences = [] { return std::make_shared<NoPicks>(); };
    environment.bearer = [] { return std::optional<std::string>("tok"); };
    environment.cloudBase = "https://web.example";
    environment.send = [](const platform::HttpRequest&) {
      return platform::HttpResponse{200, {}, "{\"text\":\"t\"}", ""};
    };
    environment.probe = [this] {
      ++probes;
      // Reports Ollama as available, which snapshot().ollamaAvailable shows once the probe has
      // run.
      return localai::LocalAIProviders::ProbeResults{{true, {}}, {}};
    };
    environment.log = lines.function();
    environment.now = [this] { return now; };
    environment.runInBackground = [this](std::function<void()> job) {
      background.push_back(std::move(job));
      // An empty Task, so nothing here can cancel or wait for the queued job.
      return platform::Task();
    };
    lifecycle = LocalAILifecycle::make(std::move(environment));
  }
};

TEST_F(LifecycleFixture, StartsOnceWithoutWaitingForTheFirstProbe) {
  EXPECT_EQ(lifecycle->providers(), nullptr);
  EXPECT_EQ(lifecycle->log(), nullptr);

  lifecycle->start();
  auto providers = lifecycle->providers();
  auto log = lifecycle->log();
  ASSERT_NE(providers, nullptr);
  ASSERT_NE(log, nullptr);
  // The registry's log keeps 10 entries.
  EXPECT_EQ(log->capacity(), 10);
  EXPECT_EQ(providers->log(), log);
  auto* cloud = dynamic_cast<const localai::CloudFallbackProvider*>(providers->cloudFallback().get());
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->id(), "cloud_fallback");
  // With no picks, vision resolves to the cloud fallback.
  EXPECT_EQ(providers->provider(localai::AITask::vision), providers->cloudFallback());
  // The probe waits in the background; the registry still answers from its empty snapshot.
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(providers->snapshot().probedAt, localai::kDistantPast);

  // A second start does nothing: same registry and log, one start line, one queued probe.
  lifecycle->start();
  EXPECT_EQ(lifecycle->providers(), providers);
  EXPECT_EQ(lifecycle->log(), log);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"localai: lifecycle started (probes on demand)"});
  ASSERT_EQ(background.size(), 1u);

  // Running the queued job makes the first probe and stamps the snapshot with the fixture's now.
  background.front()();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(providers->snapshot().probedAt, now);
  EXPECT_TRUE(providers->snapshot().ollamaAvailable);
}

TEST_F(LifecycleFixture, TheTabsSnapshotsStartTheLayerAndProbeEachTime) {
  auto loop = std::make_shared<platform::PlainMainLoop>();  // this thread is its main thread
  platform::MainExecutor::setShared(loop);
  // Asking for the tab's source starts the layer if it has not started.
  auto tab = lifecycle->tabProviders();
  auto first = tab->snapshot();
  ASSERT_NE(lifecycle->providers(), nullptr);
  // The first snapshot probed directly rather than through the background queue.
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(first.ollamaRunning);
  EXPECT_EQ(first.probedAt, now);
  tab->snapshot();
  // Each snapshot probes again.
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(lines.count("localai: lifecycle started (probes on demand)"), 1u);
}

TEST_F(LifecycleFixture, TheTabsSnapshotsOnceTheLifecycleHasGoneAreEmpty) {
  auto loop = std::make_shared<platform::PlainMainLoop>();
  platform::MainExecutor::setShared(loop);
  auto tab = lifecycle->tabProviders();
  lifecycle.reset();  // the root ended while the tab still held its source
  auto snapshot = tab->snapshot();
  EXPECT_TRUE(snapshot.providers.empty());
  EXPECT_FALSE(snapshot.ollamaRunning);
  // Once the lifecycle is gone, the tab's snapshot is empty and probes nothing.
  EXPECT_EQ(probes, 0);
}

TEST(LocalAILifecycleStop, CancelsTheFirstProbeAndReturnsOnceItHasEnded) {
  // Real threads, so the probe runs while the test calls stop.
  platform::TaskPool pool(2);
  std::promise<void> probing;
  std::atomic<bool> ended{false};
  std::atomic<int> probes{0};
  auto environment = [&] {
    LocalAILifecycle::Environment environment;
    environment.preferences = [] { return std::make_shared<NoPicks>(); };
    environment.bearer = [] { return std::optional<std::string>(); };
    // A probe that ends only when it is cancelled, as the live one does once its request is let go.
    environment.probe = [&] {
      // Signals only on the first probe, since a promise can be set only once.
      if (++probes == 1) probing.set_value();
      while (!platform::isCurrentTaskCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ended = true;
      return localai::LocalAIProviders::ProbeResults{};
    };
    environment.runInBackground = [&pool](std::function<void()> job) {
      return pool.spawnDetached([job = std::move(job)](std::stop_token) { job(); });
    };
    return environment;
  };
  LocalAILifecycle::make(environment())->stop();  // nothing started: nothing to wait for

  auto lifecycle = LocalAILifecycle::make(environment());
  lifecycle->start();
  // Waits up to a minute for the probe to be running before stopping.
  ASSERT_EQ(probing.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  lifecycle->stop();
  // stop returned only after the probe saw the cancellation and ended.
  EXPECT_TRUE(ended);
  // A stopped lifecycle starts nothing more, and its registry stays readable.
  lifecycle->start();
  EXPECT_NE(lifecycle->providers(), nullptr);
  // Still one probe: the start after the stop queued nothing.
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace quorlin::app
