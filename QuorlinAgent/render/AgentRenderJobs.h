#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/render/FinishedJobs.h"
#include "QuorlinAgent/render/RenderCache.h"
#include "QuorlinAgent/render/RenderJobRecord.h"

namespace quorlin::render {

// The error domain of the queue's own failures, and their codes.
inline constexpr std::string_view kAgentRenderJobsDomain = "AgentRenderJobs";
namespace AgentRenderJobsErrorCode {
inline constexpr long long jobRecordVanished = 1;
inline constexpr long long queueFull = 2;
}  // namespace AgentRenderJobsErrorCode

// A finished clip as the renderer hands it back.
struct RenderOutput {
  std::string data;
  std::string mime;
};

// The renderer's progress reports: (frame, totalFrames), from any thread, any number of times.
using RenderProgressFunction = std::function<void(std::int64_t frame, std::int64_t totalFrames)>;
// Renders one shot from its input JSON text; blocks until done and throws on failure (the
// exception's description becomes the job's error). Called from the queue's pump, one at a time.
using RenderFunction = std::function<RenderOutput(const std::string& inputJSON, const RenderProgressFunction&)>;

// What the queue may hold. Submissions beyond either bound of the waiting list are refused, and
// finished jobs go as `finished` says, so that callers who need no credential cannot fill the
// agent's memory with queued input or with records.
struct RenderQueueLimits {
  std::size_t maxWaitingJobs = 100;
  std::size_t maxWaitingInputBytes = 256 * 1024 * 1024;
  RenderJobRetention finished;
};

// The agent's render job queue: answers a submission from the clip cache when the clip is there,
// else records a job and runs the jobs one at a time, first in first out, through the renderer
// on a pump task of its own (never on a request's thread), follows the renderer's progress and
// stores each clip in the cache or, when the cache is off or fails, in the temporary folder.
// A record stays until its job has been finished (done or failed) for the retention time, or
// until more finished jobs than the retention allows came after it; then the queue answers for
// it as for an id it never issued, and removes its clip when that lies in the temporary folder.
// The text a job keeps from its renderer is bounded too: an error of at most 1,024 bytes, a
// media type of at most 255 ("video/mp4" in place of a longer one). Every operation may be
// called from any thread; the state sits behind one mutex that is never held while the renderer
// runs or a file is written.
//
//   auto jobs = AgentRenderJobs::create(cache, renderer);
//   auto [record, cached] = jobs->submit(RenderJobSubmission::decode(body));
class AgentRenderJobs : public std::enable_shared_from_this<AgentRenderJobs> {
 public:
  // `tempDirectory` absent: "com.quorlin.agent.renders-tmp" in the private temporary folder.
  // Nothing is created on disk here.
  // `now` times the retention of finished jobs.
  static std::shared_ptr<AgentRenderJobs> create(RenderCache cache, RenderFunction renderer,
                                                 std::optional<std::filesystem::path> tempDirectory = std::nullopt,
                                                 RenderQueueLimits limits = {},
                                                 MonotonicNow now = std::chrono::steady_clock::now);

  struct Submitted {
    RenderJobRecord record;  // as registered: done from the cache, else queued
    bool cached = false;
  };
  // Registers a job and returns at once. A cache hit is done with the cached file; a miss is
  // queued and started by the pump. Throws platform::Error (kAgentRenderJobsDomain, queueFull,
  // "render queue full") when the waiting list is at a bound; nothing is recorded then.
  Submitted submit(const RenderJobSubmission& submission);

  // A copy of the job's record; nothing for an id this queue never issued or no longer keeps.
  std::optional<RenderJobRecord> status(std::string_view jobId) const;

  struct FilePayload {
    std::filesystem::path url;
    std::string mime;  // the record's, "video/mp4" when it has none
  };
  // The finished clip of a done job whose file exists now; nothing otherwise.
  std::optional<FilePayload> filePayload(std::string_view jobId) const;

  // The folder of clips that do not go into the cache.
  std::filesystem::path temporaryDirectory() const;
  const RenderCache& cache() const { return cache_; }

  AgentRenderJobs(RenderCache cache, RenderFunction renderer, std::optional<std::filesystem::path> tempDirectory,
                  RenderQueueLimits limits, MonotonicNow now);

 private:
  struct Pending {
    std::string id;
    std::string inputJSON;
  };
  struct Entry {
    RenderJobRecord record;
    std::optional<std::chrono::steady_clock::time_point> finishedAt;
    bool ownsFile = false;  // the clip lies in the temporary folder, and nobody else refers to it
  };
  struct StoredClip {
    std::filesystem::path file;
    bool temporary = false;
  };

  void pump();
  void run(const std::string& id, const std::string& inputJSON);
  void updateProgress(const std::string& id, std::int64_t frame, std::int64_t total);
  StoredClip store(const std::string& data, const std::string& jobId);
  // Applies `change` to the record under the lock when it exists.
  void changeRecord(const std::string& id, const std::function<void(RenderJobRecord&)>& change);
  // Applies `change`, which ends the job, and starts its retention time.
  void finishRecord(const std::string& id, bool ownsFile, const std::function<void(RenderJobRecord&)>& change);
  // Under the lock: forgets the finished jobs due to go at `now`; the clips to remove, which the
  // caller removes once the lock is released.
  std::vector<std::filesystem::path> dropDueRecords(std::chrono::steady_clock::time_point now);
  static void removeClips(const std::vector<std::filesystem::path>& clips);

  const RenderCache cache_;
  const RenderFunction renderer_;
  const std::optional<std::filesystem::path> tempDirectory_;
  const RenderQueueLimits limits_;
  const MonotonicNow now_;

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> jobs_;
  FinishedJobs finished_;
  std::deque<Pending> pending_;
  std::size_t pendingInputBytes_ = 0;
  bool pumping_ = false;
};

}  // namespace quorlin::render
