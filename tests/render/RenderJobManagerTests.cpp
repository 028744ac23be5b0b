#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "LumtaraRenderKit/render/MetalShotRenderer.h"
#include "LumtaraRenderKit/render/RenderCancelled.h"
#include "QuorlinAgent/render/RenderJobManager.h"
#include "support/Eventually.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// Stands in for a decoded bundle: the renderers below never read it.
std::shared_ptr<const renderkit::BakeBundle> placeholderBundle(const fs::path&) {
  static const auto storage = std::make_shared<std::max_align_t>();
  return std::shared_ptr<const renderkit::BakeBundle>(storage, reinterpret_cast<const renderkit::BakeBundle*>(storage.get()));
}

// Reports half the frames, then waits for the test to let it finish or for a stop.
class HeldRenderer : public renderkit::ShotRenderer {
 public:
  fs::path render(const renderkit::BakeBundle&, const renderkit::RenderOptions& options,
                  const ProgressFunction& onProgress, std::stop_token stop) override {
    onProgress({4, 10});
    std::unique_lock lock(mutex_);
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [this] { return released_; });
    if (stop.stop_requested()) throw renderkit::RenderCancelled();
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
  std::condition_variable_any changed_;
  bool started_ = false;
  bool released_ = false;
};

TEST(RenderJobManagerTest, SubmitFollowAndComplete) {
  auto renderer = std::make_shared<HeldRenderer>();
  auto manager = RenderJobManager::create(renderer, "/out", placeholderBundle);
  std::string id = manager->submit("/bundles/a.zip");
  ASSERT_TRUE(eventually([&] { return manager->status(id) == RenderJobManager::JobState(RenderJobManager::Running{0.5}); }));
  renderer->release();
  ASSERT_TRUE(eventually([&] {
    return manager->status(id) == RenderJobManager::JobState(RenderJobManager::Completed{"/out/shot.mov"});
  }));
  EXPECT_FALSE(manager->cancel(id));
  EXPECT_EQ(manager->status("unknown"), std::nullopt);
  EXPECT_FALSE(manager->cancel("unknown"));
}

TEST(RenderJobManagerTest, CancelStopsTheRender) {
  auto renderer = std::make_shared<HeldRenderer>();
  auto manager = RenderJobManager::create(renderer, "/out", placeholderBundle);
  std::string id = manager->submit("/bundles/a.zip");
  ASSERT_TRUE(eventually([&] { return renderer->started(); }));
  EXPECT_TRUE(manager->cancel(id));
  ASSERT_TRUE(eventually([&] { return manager->status(id) == RenderJobManager::JobState(RenderJobManager::Cancelled{}); }));
}

TEST(RenderJobManagerTest, FailuresKeepTheirDescription) {
  struct Case {
    const char* name;
    std::shared_ptr<renderkit::ShotRenderer> renderer;
    RenderJobManager::BundleLoader loader;
    std::string message;
  };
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
    EXPECT_TRUE(eventually([&] {
      return manager->status(id) == RenderJobManager::JobState(RenderJobManager::Failed{c.message});
    }));
  }
}

}  // namespace
}  // namespace quorlin::render
