/*
 * Runs render jobs for the agent. submit answers a job from the cache when it can; otherwise it
 * queues the input within the waiting bounds and starts one detached pump task if none runs. The
 * pump hands waiting jobs to run in first-in-first-out order, one at a time. run drives the
 * renderer and moves the record through loading, rendering and encoding to done or failed, storing
 * the clip in the cache or the temporary folder. All shared state sits behind mutex_, and clips of
 * dropped records are deleted only after the lock is released.
 */
#include "QuorlinAgent/render/AgentRenderJobs.h"

#include <cerrno>
#include <system_error>

#include "QuorlinAgent/platform/AtomicFile.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/render/RenderTexts.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;

// Used for cache hits, which carry only a path, and in place of an over-long renderer media type.
constexpr std::string_view kDefaultMime = "video/mp4";
constexpr const char* kTemporaryFolderName = "com.quorlin.agent.renders-tmp";
// Clips in the temporary folder are readable and writable by the owner only.
constexpr mode_t kClipMode = 0600;
// A renderer's error is a sentence or two; the page it comes from may echo its input at length.
constexpr std::size_t kMaxErrorBytes = 1024;
// A media type's type and subtype are at most 127 characters each.
constexpr std::size_t kMaxMimeBytes = 255;

// The text cut to at most `limit` bytes with "…" at the end when it is longer, never inside a
// UTF-8 sequence.
std::string boundedText(std::string text, std::size_t limit) {
  static constexpr std::string_view kEllipsis = "\u2026";
  if (text.size() <= limit) return text;
  // With limit 1024 and a 2000-byte text, end starts at 1021, three bytes short for the ellipsis;
  // while the byte at end is a UTF-8 continuation byte (10xxxxxx), end steps back to the
  // sequence's lead byte, so the cut never splits a character.
  std::size_t end = limit - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += kEllipsis;
  return text;
}

// Job ids are UUIDs in their standard upper-case text.
std::string newJobID() {
  std::string id = platform::randomUUID();
  // Only the hex letters a–f change; digits and dashes stay as they are.
  for (char& c : id)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return id;
}

platform::Error queueError(long long code, std::string_view message) {
  return platform::Error(std::string(kAgentRenderJobsDomain), code, std::string(message));
}

}  // namespace

// Always build the queue through here: submit and run call shared_from_this and weak_from_this,
// which need shared_ptr ownership.
std::shared_ptr<AgentRenderJobs> AgentRenderJobs::create(RenderCache cache, RenderFunction renderer,
                                                         std::optional<fs::path> tempDirectory,
                                                         RenderQueueLimits limits, MonotonicNow now) {
  return std::make_shared<AgentRenderJobs>(std::move(cache), std::move(renderer), std::move(tempDirectory), limits,
                                           std::move(now));
}

// finished_ applies the retention rules in limits.finished to every finished record.
AgentRenderJobs::AgentRenderJobs(RenderCache cache, RenderFunction renderer, std::optional<fs::path> tempDirectory,
                                 RenderQueueLimits limits, MonotonicNow now)
    : cache_(std::move(cache)),
      renderer_(std::move(renderer)),
      tempDirectory_(std::move(tempDirectory)),
      limits_(limits),
      now_(std::move(now)),
      finished_(limits.finished) {}

// An explicit folder wins; otherwise a failing private temporary folder throws EACCES. Nothing is
// created here, because store creates the folder when it writes.
fs::path AgentRenderJobs::temporaryDirectory() const {
  if (tempDirectory_) return *tempDirectory_;
  auto privateFolder = platform::Paths::privateTemporaryFolder();
  if (!privateFolder) throw platform::systemError("the private temporary folder is unusable", EACCES);
  return *privateFolder / kTemporaryFolderName;
}

AgentRenderJobs::Submitted AgentRenderJobs::submit(const RenderJobSubmission& submission) {
  // The cache is asked outside the lock: it reads the preferences and the disk.
  auto cached = cache_.lookup(submission.contentHash, submission.camId);
  // The id is made before the lock is taken; when the queue turns out full, the record is
  // discarded.
  RenderJobRecord record{newJobID(), submission.shotId, submission.camId, submission.contentHash};
  if (cached) {
    record.state = RenderJobState::done;
    record.fileURL = *cached;
    record.mime = std::string(kDefaultMime);
    std::vector<fs::path> dropped;
    {
      std::lock_guard lock(mutex_);
      auto now = now_();
      // A cache hit is finished at once, so its retention starts now; ownsFile stays false, so the
      // cache's file is never deleted with the record.
      jobs_.emplace(record.id, Entry{record, now});
      finished_.add(record.id, now);
      dropped = dropDueRecords(now);
    }
    removeClips(dropped);
    return {record, true};
  }

  bool startPump = false;
  bool full = false;
  std::vector<fs::path> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = dropDueRecords(now_());
    std::size_t inputBytes = submission.inputJSON.size();
    // Either bound refuses the job. For example, with 200 MiB waiting and a 60 MiB input against a
    // 256 MiB bound, 260 > 256 means full, and any single input above the bound is always refused.
    full = pending_.size() >= limits_.maxWaitingJobs || pendingInputBytes_ + inputBytes > limits_.maxWaitingInputBytes;
    if (!full) {
      jobs_.emplace(record.id, Entry{record});
      pending_.push_back({record.id, submission.inputJSON});
      pendingInputBytes_ += inputBytes;
      // Only the submitter that flips pumping_ from false starts a pump, so at most one pump runs
      // at a time.
      if (!pumping_) pumping_ = startPump = true;
    }
  }
  removeClips(dropped);
  // The throw comes only after the lock is released and due clips are removed.
  if (full) throw queueError(AgentRenderJobsErrorCode::queueFull, RenderTexts::queueFull);
  // The lambda holds a shared_ptr, so the queue outlives every pump that is running.
  if (startPump) {
    // The pump holds the queue until the waiting list runs empty. It runs on the elastic pool,
    // never on the listener's workers: a render may take minutes.
    platform::TaskPool::shared().spawnDetached([self = shared_from_this()](std::stop_token) { self->pump(); });
  }
  return {record, false};
}

std::optional<RenderJobRecord> AgentRenderJobs::status(std::string_view jobId) const {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(jobId);
  if (found == jobs_.end()) return std::nullopt;
  // A record past its time may wait for the next submission or finish to be dropped; it is
  // answered for as dropped already.
  const Entry& entry = found->second;
  // Only finished records expire; a job still queued or running is always answered.
  if (entry.finishedAt && !finished_.answerable(*entry.finishedAt, now_())) return std::nullopt;
  return entry.record;
}

std::optional<AgentRenderJobs::FilePayload> AgentRenderJobs::filePayload(std::string_view jobId) const {
  // Going through status keeps expired records from being served.
  std::optional<RenderJobRecord> record = status(jobId);
  if (!record || record->state != RenderJobState::done || !record->fileURL) return std::nullopt;
  std::error_code error;
  // A temporary clip may already be removed, or a cache file deleted; the error_code overload
  // returns false instead of throwing.
  if (!fs::exists(*record->fileURL, error)) return std::nullopt;
  return FilePayload{*record->fileURL, record->mime.value_or(std::string(kDefaultMime))};
}

void AgentRenderJobs::pump() {
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(mutex_);
      // pumping_ is cleared under the same lock submit checks, so a job queued after this point
      // starts a new pump rather than waiting forever.
      if (pending_.empty()) {
        pumping_ = false;
        return;
      }
      next = std::move(pending_.front());
      pending_.pop_front();
      // The bytes leave the bound when the job is taken, so the input being rendered no longer
      // counts toward it.
      pendingInputBytes_ -= next.inputJSON.size();
    }
    run(next.id, next.inputJSON);
  }
}

// A record already dropped is silently left alone.
void AgentRenderJobs::changeRecord(const std::string& id, const std::function<void(RenderJobRecord&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(id);
  if (found != jobs_.end()) change(found->second.record);
}

void AgentRenderJobs::finishRecord(const std::string& id, bool ownsFile,
                                   const std::function<void(RenderJobRecord&)>& change) {
  std::vector<fs::path> dropped;
  {
    std::lock_guard lock(mutex_);
    auto now = now_();
    auto found = jobs_.find(id);
    // Only the first finish counts, so a record is never changed again or given a second retention
    // start.
    if (found != jobs_.end() && !found->second.finishedAt) {
      change(found->second.record);
      found->second.finishedAt = now;
      found->second.ownsFile = ownsFile;
      finished_.add(id, now);
    }
    // Dropping runs even when the record is gone, so each finish also prunes other due records.
    dropped = dropDueRecords(now);
  }
  removeClips(dropped);
}

std::vector<fs::path> AgentRenderJobs::dropDueRecords(std::chrono::steady_clock::time_point now) {
  std::vector<fs::path> clips;
  for (const auto& id : finished_.takeDue(now)) {
    auto found = jobs_.find(id);
    if (found == jobs_.end()) continue;
    // Only clips the queue wrote to its temporary folder are collected; cache files are left
    // alone.
    if (found->second.ownsFile && found->second.record.fileURL) clips.push_back(*found->second.record.fileURL);
    jobs_.erase(found);
  }
  return clips;
}

void AgentRenderJobs::removeClips(const std::vector<fs::path>& clips) {
  // A download under way keeps reading the file it opened.
  for (const auto& clip : clips) {
    std::error_code ignored;
    // Errors are ignored; a clip already gone is no failure.
    fs::remove(clip, ignored);
  }
}

void AgentRenderJobs::run(const std::string& id, const std::string& inputJSON) {
  changeRecord(id, [](RenderJobRecord& record) { record.state = RenderJobState::loading; });
  // Reports may come from any thread, also after the renderer returned; they hold the queue
  // only weakly.
  std::weak_ptr<AgentRenderJobs> weakSelf = weak_from_this();
  RenderProgressFunction progress = [weakSelf, id](std::int64_t frame, std::int64_t total) {
    if (auto self = weakSelf.lock()) self->updateProgress(id, frame, total);
  };

  // A failed job owns no file, and its error text is cut to 1,024 bytes.
  auto fail = [this, &id](const std::exception_ptr& error) {
    std::string description = boundedText(platform::describe(error), kMaxErrorBytes);
    finishRecord(id, false, [&description](RenderJobRecord& record) {
      record.error = description;
      record.state = RenderJobState::failed;
    });
  };

  RenderOutput output;
  try {
    output = renderer_(inputJSON, progress);
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  // From here on, progress reports no longer change the record (see updateProgress).
  changeRecord(id, [](RenderJobRecord& record) { record.state = RenderJobState::encoding; });
  StoredClip clip;
  try {
    clip = store(output.data, id);
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  // A media type over 255 bytes is replaced by "video/mp4"; shorter ones are kept as given.
  std::string mime = output.mime.size() <= kMaxMimeBytes ? std::move(output.mime) : std::string(kDefaultMime);
  // Only a clip in the temporary folder is owned, and so deleted when the record is dropped.
  finishRecord(id, clip.temporary, [&clip, &mime](RenderJobRecord& record) {
    record.fileURL = clip.file;
    record.mime = mime;
    record.state = RenderJobState::done;
  });
}

void AgentRenderJobs::updateProgress(const std::string& id, std::int64_t frame, std::int64_t total) {
  changeRecord(id, [frame, total](RenderJobRecord& record) {
    // Reports arriving after encoding starts, or after the job ended, are ignored, so the state
    // never moves backward.
    if (record.state != RenderJobState::loading && record.state != RenderJobState::rendering) return;
    record.state = RenderJobState::rendering;
    record.frame = frame;
    record.totalFrames = total;
  });
}

AgentRenderJobs::StoredClip AgentRenderJobs::store(const std::string& data, const std::string& jobId) {
  // The record supplies the content hash and cam id the cache keys on; when the queue no longer
  // answers for the job, the resulting throw fails it through run.
  auto record = status(jobId);
  if (!record) throw queueError(AgentRenderJobsErrorCode::jobRecordVanished, RenderTexts::jobRecordVanished);
  try {
    // An empty result from the cache, or any exception it throws, sends the clip to the temporary
    // folder.
    if (auto cached = cache_.store(data, record->contentHash, record->camId)) return {*cached, false};
  } catch (const std::exception&) {
    // A cache that fails never fails the job: the clip goes to the temporary folder.
  }
  fs::path folder = temporaryDirectory();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw platform::systemError("cannot create " + folder.string(), error.value());
  // The job id names the file, so each job writes its own clip.
  fs::path file = folder / (jobId + ".mp4");
  // The file is written atomically with mode 0600; a failure carries its errno into the thrown
  // error.
  if (auto failure = platform::writeFileAtomically(file, data, kClipMode))
    throw platform::systemError("cannot write " + file.string(), failure->errnoValue);
  return {file, true};
}

}  // namespace quorlin::render
