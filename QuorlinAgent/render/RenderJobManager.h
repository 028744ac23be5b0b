#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "LumtaraRenderKit/render/ShotRenderer.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/render/FinishedJobs.h"

namespace quorlin::render {

// Render jobs over the render kit: each job names a bake-bundle file and runs on a task of its
// own that decodes the bundle and renders it with the manager's ShotRenderer into the output
// folder. Nothing in the agent makes one: its clips come from the render page. Every operation
// may be called from any thread; the job map sits behind one mutex that no render holds.
// A finished job (completed, failed or cancelled) is kept as the retention says, then answered
// for as an id the manager never issued. Dropping the manager does not cancel the jobs' tasks;
// they finish and report to nobody.
//
//   auto manager = RenderJobManager::create(renderer, outputFolder);
//   std::string id = manager->submit("/shots/s1.zip");
//   manager->cancel(id);
class RenderJobManager : public std::enable_shared_from_this<RenderJobManager> {
 public:
  struct Queued {
    bool operator==(const Queued&) const = default;
  };
  struct Running {
    double progress = 0;  // the renderer's last fraction, 0 until it reports
    bool operator==(const Running&) const = default;
  };
  struct Completed {
    std::filesystem::path outputURL;
    bool operator==(const Completed&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  using JobState = std::variant<Running, Completed, Failed, Queued, Cancelled>;

  // The domain of a job's failure of the manager's own (a bundle loader that returned nothing).
  static constexpr const char* kErrorDomain = "RenderJobManager";

  // Reads a bake-bundle file into memory; throws (a kit error) when it cannot.
  using BundleLoader = std::function<std::shared_ptr<const renderkit::BakeBundle>(const std::filesystem::path&)>;
  // The kit's own decoder: the archive read whole, its manifest and documents checked.
  static std::shared_ptr<const renderkit::BakeBundle> decodeBundleFile(const std::filesystem::path& bundleURL);

  // `now` times the retention of finished jobs.
  static std::shared_ptr<RenderJobManager> create(std::shared_ptr<renderkit::ShotRenderer> renderer,
                                                  std::filesystem::path outputBaseDirectory,
                                                  BundleLoader loadBundle = decodeBundleFile,
                                                  RenderJobRetention retention = {},
                                                  MonotonicNow now = std::chrono::steady_clock::now);

  // Starts a job for the bundle and returns its id (a new UUID); the job is queued until its
  // task runs.
  std::string submit(const std::filesystem::path& bundleURL);
  // Where the job is; nothing for an id this manager never issued or no longer keeps.
  std::optional<JobState> status(const std::string& id) const;
  // Asks the job to stop: a queued job is cancelled at once, a running one when the renderer
  // next checks its stop token. False for an unknown or finished job.
  bool cancel(const std::string& id);

  RenderJobManager(std::shared_ptr<renderkit::ShotRenderer> renderer, std::filesystem::path outputBaseDirectory,
                   BundleLoader loadBundle, RenderJobRetention retention, MonotonicNow now);

 private:
  struct Job {
    std::string id;
    std::filesystem::path bundleURL;
    JobState state = Queued{};
    platform::Task task;
    std::optional<std::chrono::steady_clock::time_point> finishedAt;
  };

  void run(const std::string& id, const std::filesystem::path& bundleURL, std::stop_token stop);
  // Sets the final state unless the job already ended (a cancel may come first).
  void settle(const std::string& id, JobState state);
  // Under the lock: ends the job with `state` and starts its retention time.
  void finish(Job& job, JobState state);
  // Under the lock: whether the job is still answered for (not past its retention time).
  bool kept(const Job& job) const;

  const std::shared_ptr<renderkit::ShotRenderer> renderer_;
  const std::filesystem::path outputBaseDirectory_;
  const BundleLoader loadBundle_;
  const MonotonicNow now_;

  mutable std::mutex mutex_;
  std::map<std::string, Job> jobs_;
  FinishedJobs finished_;
};

}  // namespace quorlin::render
