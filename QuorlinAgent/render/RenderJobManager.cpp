/*
 * Runs each render as a detached task and records its state by id in jobs_, all guarded by mutex_.
 * submit adds an entry and spawns a task; run marks it Running, reports progress fractions and
 * settles it as Completed, Cancelled or Failed. Each finish notes the time in finished_ and drops
 * ids past retention or over the count cap, and status hides a finished job once past retention
 * even before it is dropped.
 */
#include "QuorlinAgent/render/RenderJobManager.h"

#include "LumtaraRenderKit/bundle/BakeBundle.h"
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/render/RenderCancelled.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::render {
namespace {

bool isFinal(const RenderJobManager::JobState& state) {
  return std::holds_alternative<RenderJobManager::Completed>(state) ||
         std::holds_alternative<RenderJobManager::Failed>(state) ||
         std::holds_alternative<RenderJobManager::Cancelled>(state);
}

}  // namespace

std::shared_ptr<const renderkit::BakeBundle> RenderJobManager::decodeBundleFile(
    const std::filesystem::path& bundleURL) {
  return std::make_shared<const renderkit::BakeBundle>(renderkit::BakeBundleDecoder::decode(bundleURL));
}

std::shared_ptr<RenderJobManager> RenderJobManager::create(std::shared_ptr<renderkit::ShotRenderer> renderer,
                                                           std::filesystem::path outputBaseDirectory,
                                                           BundleLoader loadBundle, RenderJobRetention retention,
                                                           MonotonicNow now) {
  return std::make_shared<RenderJobManager>(std::move(renderer), std::move(outputBaseDirectory), std::move(loadBundle),
                                            retention, std::move(now));
}

RenderJobManager::RenderJobManager(std::shared_ptr<renderkit::ShotRenderer> renderer,
                                   std::filesystem::path outputBaseDirectory, BundleLoader loadBundle,
                                   RenderJobRetention retention, MonotonicNow now)
    : renderer_(std::move(renderer)),
      outputBaseDirectory_(std::move(outputBaseDirectory)),
      loadBundle_(std::move(loadBundle)),
      now_(std::move(now)),
      finished_(retention) {}

void RenderJobManager::finish(Job& job, JobState state) {
  // One clock reading serves both finishedAt and the finished list, so status and takeDue agree on
  // a job's age.
  auto now = now_();
  job.state = std::move(state);
  job.finishedAt = now;
  finished_.add(job.id, now);
  // The job's task may still be on its way out; dropping its handle neither waits nor cancels.
  for (const auto& due : finished_.takeDue(now)) jobs_.erase(due);
}

bool RenderJobManager::kept(const Job& job) const {
  // A job not yet finished has no finishedAt and is always answered for.
  return !job.finishedAt || finished_.answerable(*job.finishedAt, now_());
}

std::string RenderJobManager::submit(const std::filesystem::path& bundleURL) {
  std::string id = platform::randomUUID();
  std::lock_guard lock(mutex_);
  // Due jobs are also swept at each submission, so expired ones go even while nothing finishes.
  for (const auto& due : finished_.takeDue(now_())) jobs_.erase(due);
  Job& job = jobs_[id];
  job.id = id;
  job.bundleURL = bundleURL;
  // The task holds the manager only weakly: dropping the manager leaves its tasks to finish
  // with nobody to report to.
  std::weak_ptr<RenderJobManager> weakSelf = weak_from_this();
  // The entry is made before the task is spawned and the lock is still held, so run, which takes
  // the same lock, finds it unless it was dropped.
  job.task = platform::TaskPool::shared().spawnDetached([weakSelf, id, bundleURL](std::stop_token stop) {
    if (auto self = weakSelf.lock()) self->run(id, bundleURL, stop);
  });
  return id;
}

std::optional<RenderJobManager::JobState> RenderJobManager::status(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(id);
  if (found == jobs_.end() || !kept(found->second)) return std::nullopt;
  return found->second.state;
}

bool RenderJobManager::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(id);
  if (found == jobs_.end() || isFinal(found->second.state)) return false;
  // A running job stays Running here; its state changes only when run settles it, as Cancelled
  // when the renderer throws RenderCancelled.
  found->second.task.cancel();
  // A still-queued job is made final at once, so a task that starts later sees it final in run and
  // returns without rendering.
  if (std::holds_alternative<Queued>(found->second.state)) finish(found->second, Cancelled{});
  return true;
}

void RenderJobManager::settle(const std::string& id, JobState state) {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(id);
  // Whichever final state comes first stands: a cancelled queued job is never overwritten by a
  // late result.
  if (found == jobs_.end() || isFinal(found->second.state)) return;
  finish(found->second, std::move(state));
}

void RenderJobManager::run(const std::string& id, const std::filesystem::path& bundleURL, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    if (found == jobs_.end() || isFinal(found->second.state)) return;
    // Running with no progress yet, until the first report.
    found->second.state = Running{};
  }
  std::weak_ptr<RenderJobManager> weakSelf = weak_from_this();
  auto onProgress = [weakSelf, id](const renderkit::RenderProgress& progress) {
    auto self = weakSelf.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    auto found = self->jobs_.find(id);
    // Only a job still Running takes progress, so a report arriving after cancel or settle cannot
    // revive it.
    if (found != self->jobs_.end() && std::holds_alternative<Running>(found->second.state))
      found->second.state = Running{progress.fraction()};
  };
  try {
    auto bundle = loadBundle_(bundleURL);
    // A loader returning null ends as Failed with this text through the catch-all below.
    if (!bundle) throw platform::Error(kErrorDomain, 1, "the bake bundle could not be read");
    auto movie = renderer_->render(*bundle, renderkit::RenderOptions{false, outputBaseDirectory_}, onProgress, stop);
    settle(id, Completed{movie});
  } catch (const renderkit::RenderCancelled&) {
    settle(id, Cancelled{});
  } catch (...) {
    // Any other exception, from the loader or the renderer, becomes Failed with its description.
    settle(id, Failed{platform::describe(std::current_exception())});
  }
}

}  // namespace quorlin::render
