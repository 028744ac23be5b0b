#pragma once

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

// What the waiting list may hold: submissions beyond either bound are refused, so that callers
// who need no credential cannot fill the agent's memory with queued input.
struct RenderQueueLimits {
  std::size_t maxWaitingJobs = 100;
  std::size_t maxWaitingInputBytes = 256 * 1024 * 1024;
};

// The agent's render job queue: answers a submission from the clip cache when the clip is there,
// else records a job and runs the jobs one at a time, first in first out, through the renderer
// on a pump task of its own (never on a request's thread), follows the renderer's progress and
// stores each clip in the cache or, when the cache is off or fails, in the temporary folder.
// Records stay for the life of the queue. Every operation may be called from any thread; the
// state sits behind one mutex that is never held while the renderer runs or a file is written.
//
//   auto jobs = AgentRenderJobs::create(cache, renderer);
//   auto [record, cached] = jobs->submit(RenderJobSubmission::decode(body));
class AgentRenderJobs : public std::enable_shared_from_this<AgentRenderJobs> {
 public:
  // `tempDirectory` absent: "com.quorlin.agent.renders-tmp" in the private temporary folder.
  // Nothing is created on disk here.
  static std::shared_ptr<AgentRenderJobs> create(RenderCache cache, RenderFunction renderer,
                                                 std::optional<std::filesystem::path> tempDirectory = std::nullopt,
                                                 RenderQueueLimits limits = {});

  struct Submitted {
    RenderJobRecord record;  // as registered: done from the cache, else queued
    bool cached = false;
  };
  // Registers a job and returns at once. A cache hit is done with the cached file; a miss is
  // queued and started by the pump. Throws platform::Error (kAgentRenderJobsDomain, queueFull,
  // "render queue full") when the waiting list is at a bound; nothing is recorded then.
  Submitted submit(const RenderJobSubmission& submission);

  // A copy of the job's record; nothing for an id this queue never issued.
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
                  RenderQueueLimits limits);

 private:
  struct Pending {
    std::string id;
    std::string inputJSON;
  };

  void pump();
  void run(const std::string& id, const std::string& inputJSON);
  void updateProgress(const std::string& id, std::int64_t frame, std::int64_t total);
  std::filesystem::path store(const std::string& data, const std::string& jobId);
  // Applies `change` to the record under the lock when it exists.
  void changeRecord(const std::string& id, const std::function<void(RenderJobRecord&)>& change);

  const RenderCache cache_;
  const RenderFunction renderer_;
  const std::optional<std::filesystem::path> tempDirectory_;
  const RenderQueueLimits limits_;

  mutable std::mutex mutex_;
  std::map<std::string, RenderJobRecord, std::less<>> jobs_;
  std::deque<Pending> pending_;
  std::size_t pendingInputBytes_ = 0;
  bool pumping_ = false;
};

}  // namespace quorlin::render
