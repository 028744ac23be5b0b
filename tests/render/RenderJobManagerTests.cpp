/*
 * Tests a render job manager that takes a bundle path, loads the bundle through a loader, hands it
 * to a renderer and reports the job's state by the id that submit returns. Jobs advance
 * asynchronously, so every check polls status with eventually. HeldRenderer lets a test hold a
 * render part-way, see that it has started, and then either release it or let the manager stop it
 * through the stop token. A clock passed to create lets the expiry test move time by hand. The
 * last test uses the manager's default loader with real files and checks both the finished movie's
 * path and the failure text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "LumtaraRenderKit/bundle/BakeBundle.h"
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/render/MetalShotRenderer.h"
#include "LumtaraRenderKit/render/RealityKitShotRenderer.h"
#include "LumtaraRenderKit/render/RenderCancelled.h"
#include "QuorlinAgent/render/RenderJobManager.h"
#include "renderkit/fixtures/TestBundle.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// A valid bundle of one triangle, whatever file is named: the renderers below never read it.
std::shared_ptr<const renderkit::BakeBundle> placeholderBundle(const fs::path&) {
  // A function-local static is decoded once and then shared by every call, and its initialization
  // is thread-safe when jobs load concurrently.
  static const auto bundle = std::make_shared<const renderkit::BakeBundle>(
      renderkit::BakeBundleDecoder::decode(renderkit::testing::TestBundle().zip()));
  return bundle;
}

void writeFile(const fs::path& path, const renderkit::Bytes& bytes) {
  // Binary mode keeps the bytes unchanged, and write failures go unchecked.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reports half the frames, then waits for the test to let it finish or for a stop.
class HeldRenderer : public renderkit::ShotRenderer {
 public:
  fs::path render(const renderkit::BakeBundle&, const renderkit::RenderOptions& options,
                  const ProgressFunction& onProgress, std::stop_token stop) override {
    // The first test waits for Running{0.5} after this report, so it checks how the manager turns
    // {4, 10} into a fraction.
    onProgress({4, 10});
    std::unique_lock lock(mutex_);
    // started_ is set and announced before the wait, so a test that sees started() knows a cancel
    // will land inside the wait and not before the render begins.
    started_ = true;
    changed_.notify_all();
    // Returns when released_ is true or when a stop is requested, whichever comes first.
    changed_.wait(lock, stop, [this] { return released_; });
    // After a stop the renderer throws instead of returning, and the cancel test expects the
    // manager to turn that into Cancelled{}.
    if (stop.stop_requested()) throw renderkit::RenderCancelled();
    // With "/out" as the base this gives "/out/shot.mov", the path the first test expects in
    // Completed.
    return options.outputBaseDirectory / "shot.mov";
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  // Only condition_variable_any has the wait overload that takes a stop_token.
  std::condition_variable_any changed_;
  bool started_ = false;
  bool released_ = false;
};

TEST(RenderJobManagerTest, SubmitFollowAndComplete) {
  auto renderer = std::make_shared<HeldRenderer>();
  auto manager = RenderJobManager::create(renderer, "/out", placeholderBundle);
  std::string id = manager->submit("/bundles/a.zip");
  ASSERT_TRUE(
      eventually([&] { return manager->status(id) == RenderJobManager::JobState(RenderJobManager::Running{0.5}); }));
  renderer->release();
  ASSERT_TRUE(eventually(
      [&] { return manager->status(id) == RenderJobManager::JobState(RenderJobManager::Completed{"/out/shot.mov"}); }));
  // A job that has already completed cannot be cancelled, and an unknown id gives nullopt and
  // false.
  EXPECT_FALSE(manager->cancel(id));
  EXPECT_EQ(manager->status("unknown"), std::nullopt);
  EXPECT_FALSE(manager->cancel("unknown"));
}

TEST(RenderJobManagerTest, CancelStopsTheRender) {
  auto renderer = std::make_shared<HeldRenderer>();
  auto manager = RenderJobManager::create(renderer, "/out", placeholderBundle);
  std::string id = manager->submit("/bundles/a.zip");
  // Cancelling only after the render has started makes the stop go through the renderer's stop
  // token.
  ASSERT_TRUE(eventually([&] { return renderer->started(); }));
  EXPECT_TRUE(manager->cancel(id));
  ASSERT_TRUE(
      eventually([&] { return manager->status(id) == RenderJobManager::JobState(RenderJobManager::Cancelled{}); }));
}

TEST(RenderJobManagerTest, FailuresKeepTheirDescription) {
  struct Case {
    const char* name;
    std::shared_ptr<renderkit::ShotRenderer> renderer;
    RenderJobManager::BundleLoader loader;
    std::string message;
  };
  // Each failure message must reach Failed unchanged, whether the renderer throws it or the loader
  // does.
  const Case cases[] = {
      {"renderer refuses", std::make_shared<renderkit::MetalShotRenderer>(), placeholderBundle,
       "[render] MetalShotRenderer is the RISKGATE escape hatch and is not implemented yet"},
      {"bundle unreadable", std::make_shared<HeldRenderer>(),
       [](const fs::path&) -> std::shared_ptr<const renderkit::BakeBundle> { throw std::runtime_error("[zip] bad"); },
       "[zip] bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = RenderJobManager::create(c.renderer, "/out", c.loader);
    std::string id = manager->submit("/bundles/a.zip");
    EXPECT_TRUE(eventually(
        [&] { return manager->status(id) == RenderJobManager::JobState(RenderJobManager::Failed{c.message}); }));
  }
}

TEST(RenderJobManagerTest, AFinishedJobGoesTenMinutesAfterItEndedNotBefore) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool cancel;
    std::shared_ptr<renderkit::ShotRenderer> renderer;
  };
  const Case cases[] = {
      {"completed", false, std::make_shared<HeldRenderer>()},
      {"cancelled", true, std::make_shared<HeldRenderer>()},
      {"failed", false, std::make_shared<renderkit::MetalShotRenderer>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is atomic because the manager reads it from its own thread while the test writes
    // it. It starts at the zero time_point and moves only when the test advances it.
    std::atomic<std::chrono::steady_clock::time_point> now{};
    auto manager = RenderJobManager::create(c.renderer, "/out", placeholderBundle, {}, [&] { return now.load(); });
    std::string id = manager->submit("/bundles/a.zip");
    // Only HeldRenderer has to be driven; MetalShotRenderer fails on its own.
    if (auto held = std::dynamic_pointer_cast<HeldRenderer>(c.renderer)) {
      ASSERT_TRUE(eventually([&] { return held->started(); }));
      if (c.cancel) {
        EXPECT_TRUE(manager->cancel(id));
      } else {
        held->release();
      }
    }
    ASSERT_TRUE(eventually([&] {
      auto state = manager->status(id);
      return state && !std::holds_alternative<RenderJobManager::Running>(*state) &&
             !std::holds_alternative<RenderJobManager::Queued>(*state);
    }));
    // Exactly 600s after the job ended it is still reported, and one second later it is gone, so
    // ten minutes is included in the retention.
    now = now.load() + 600s;
    EXPECT_TRUE(manager->status(id));
    now = now.load() + 1s;
    EXPECT_EQ(manager->status(id), std::nullopt);
    EXPECT_FALSE(manager->cancel(id));
  }
}

// The manager's own loader decodes the file with the kit, and the kit's renderer writes the movie.
TEST(RenderJobManagerTest, ABundleFileBecomesAMovieAndABrokenOneFailsWithTheDecodersText) {
  quorlin::testing::TemporaryFolder folder;
  writeFile(folder / "shot.zip", renderkit::testing::TestBundle().zip());
  // Four bytes that the decoder rejects.
  writeFile(folder / "broken.zip", renderkit::Bytes{'P', 'K', 0, 0});
  // With no loader given, the manager decodes the files with its own loader.
  auto manager = RenderJobManager::create(std::make_shared<renderkit::RealityKitShotRenderer>(), folder / "out");

  std::string good = manager->submit(folder / "shot.zip");
  std::string broken = manager->submit(folder / "broken.zip");
  const fs::path movie = folder / "out/Show/Shot 1/Show - Shot 1.mp4";
  ASSERT_TRUE(eventually(
      [&] { return manager->status(good) == RenderJobManager::JobState(RenderJobManager::Completed{movie}); }));
  EXPECT_GT(fs::file_size(movie), 0u);
  // Dereferencing status assumes the broken job is still kept, which holds well within the
  // ten-minute retention.
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<RenderJobManager::Failed>(*manager->status(broken)); }));
  const auto failed = std::get<RenderJobManager::Failed>(*manager->status(broken));
  // The expected text is whatever the decoder itself reports for the same file, so the manager
  // must pass it through unchanged.
  EXPECT_EQ(failed.message,
            renderkit::testing::errorText([&] { renderkit::BakeBundleDecoder::decode(folder / "broken.zip"); }));
  EXPECT_NE(failed.message, "no error");
}

}  // namespace
}  // namespace quorlin::render
