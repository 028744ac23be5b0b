/*
 * Tests the render job queue by driving its one worker through jobs in steps. HeldRenderer blocks
 * each render call until the test releases an outcome, and it records the inputs and the latest
 * progress callback. Fixture wires a RenderCache, whose switch the test can flip, and a clock that
 * moves only when a test advances it. With these, each test submits jobs and releases renders one
 * by one, then checks the job states, the file locations, the queue bounds, the expiry of finished
 * records and how stored text is cut.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/render/AgentRenderJobs.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// A renderer that holds each call until the test releases it, and records what it was given.
class HeldRenderer {
 public:
  // What one released render call returns, or throws when error is set; mime defaults so a test
  // can give just the data.
  struct Outcome {
    std::string data;
    std::string mime = "video/webm";
    std::string error;  // thrown when not empty
  };

  // The lambda captures this, so the HeldRenderer must outlive any jobs holding it; each call
  // records its input and callback, wakes waiters, then blocks until an outcome is queued,
  // consuming outcomes first in, first out.
  RenderFunction function() {
    return [this](const std::string& input, const RenderProgressFunction& progress) {
      std::unique_lock lock(mutex_);
      inputs_.push_back(input);
      // Only the latest call's callback is kept, so report() always reaches the job now rendering.
      progress_ = progress;
      changed_.notify_all();
      // Shares changed_ with waitForCalls, so the one notify above serves both the call count and
      // release.
      changed_.wait(lock, [this] { return !outcomes_.empty(); });
      Outcome outcome = outcomes_.front();
      outcomes_.erase(outcomes_.begin());
      // Throwing sends the job down its failure path, which stores this message as the job's
      // error.
      if (!outcome.error.empty()) throw std::runtime_error(outcome.error);
      return RenderOutput{outcome.data, outcome.mime};
    };
  }
  // Outcomes released before a call starts are kept and used by later calls in order, so several
  // can be released at once.
  void release(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    changed_.notify_all();
  }
  // Counts calls started, not finished; false if fewer than count have begun within
  // testing::kPatience.
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kPatience, [&] { return inputs_.size() >= count; });
  }
  // Copies the callback under the lock and calls it outside, so the job queue's progress handler
  // never runs while mutex_ is held.
  void report(std::int64_t frame, std::int64_t total) {
    RenderProgressFunction progress;
    {
      std::lock_guard lock(mutex_);
      progress = progress_;
    }
    progress(frame, total);
  }
  // A copy, taken under the lock, so the caller can read it while renders go on.
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> inputs_;
  std::vector<Outcome> outcomes_;
  RenderProgressFunction progress_;
};

// Fixed shot and cam ids; the hash and cam make the cache file name, so tests vary the hash to get
// or avoid a cache hit.
RenderJobSubmission submission(std::string hash, std::string input = "{}") {
  return {"shot", "cam", std::move(hash), std::move(input)};
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// jobs is declared last, so it is destroyed before the renderer and the folder it uses.
struct Fixture {
  testing::TemporaryFolder folder;
  // Read by the cache's switch at each lookup and store, so a test may flip it after construction.
  std::atomic<bool> cacheOn = true;
  // Stands still unless a test moves it.
  std::atomic<std::chrono::steady_clock::time_point> now{};
  HeldRenderer renderer;
  std::shared_ptr<AgentRenderJobs> jobs;

  // The cache goes to folder/renders unless cacheDir names another place, e.g. a path under a
  // plain file that cannot be made; clips the cache does not take go to folder/tmp.
  explicit Fixture(RenderQueueLimits limits = {}, const std::optional<fs::path>& cacheDir = std::nullopt) {
    RenderCache cache(cacheDir.value_or(folder / "renders"), RenderCache::defaultMaxBytes,
                      [this] { return cacheOn.load(); });
    jobs = AgentRenderJobs::create(cache, renderer.function(), folder / "tmp", limits, [this] { return now.load(); });
  }
  // Moving the clock is the only way finished records age here.
  void advance(std::chrono::steady_clock::duration by) { now = now.load() + by; }
  // Dereferences the status, so this is only for ids still on record.
  RenderJobState state(const std::string& id) { return jobs->status(id)->state; }
  // Polls, since the worker changes state on its own thread.
  bool becomes(const std::string& id, RenderJobState wanted) {
    return eventually([&] { return state(id) == wanted; });
  }
};

// Three jobs are submitted, and the third arrives while the first is rendering; the renderer is
// then released with success, an error and success again, and the inputs come out in submission
// order.
TEST(AgentRenderJobsTest, RunsOneAtATimeInOrderWithProgressAndStatus) {
  Fixture f;
  auto first = f.jobs->submit(submission("h1", "[1]"));
  auto second = f.jobs->submit(submission("h2", "[2]"));
  EXPECT_FALSE(first.cached);
  EXPECT_EQ(first.record.state, RenderJobState::queued);
  // 36 characters with no lower-case a to f, so any hex letters in the id come upper-case.
  EXPECT_EQ(first.record.id.size(), 36u);
  EXPECT_EQ(first.record.id.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(first.record.id, second.record.id);

  ASSERT_TRUE(f.renderer.waitForCalls(1));
  // Taken by the worker but no progress yet: loading, not rendering.
  EXPECT_EQ(f.state(first.record.id), RenderJobState::loading);
  EXPECT_EQ(f.state(second.record.id), RenderJobState::queued);
  // A submission while a job renders queues behind it and takes the same pump.
  auto third = f.jobs->submit(submission("h3", "[3]"));

  // The first report moves the job to rendering and stores frame and total.
  f.renderer.report(3, 120);
  auto status = f.jobs->status(first.record.id);
  EXPECT_EQ(status->state, RenderJobState::rendering);
  EXPECT_EQ(status->frame, 3);
  EXPECT_EQ(status->totalFrames, 120);
  f.renderer.report(-5, 2);  // stored as reported
  EXPECT_EQ(f.jobs->status(first.record.id)->frame, -5);
  // A report for a queued job changes nothing.
  EXPECT_EQ(f.jobs->status(second.record.id)->frame, std::nullopt);

  // Only data given: the record keeps the default video/webm.
  f.renderer.release({"clip-1"});
  ASSERT_TRUE(f.becomes(first.record.id, RenderJobState::done));
  ASSERT_TRUE(f.renderer.waitForCalls(2));
  // A non-empty error makes the renderer throw, so the second job fails.
  f.renderer.release({"", "", "page exploded"});
  ASSERT_TRUE(f.becomes(second.record.id, RenderJobState::failed));
  ASSERT_TRUE(f.renderer.waitForCalls(3));
  f.renderer.release({"clip-3", "video/mp4"});
  ASSERT_TRUE(f.becomes(third.record.id, RenderJobState::done));
  EXPECT_EQ(f.renderer.inputs(), (std::vector<std::string>{"[1]", "[2]", "[3]"}));

  auto done = *f.jobs->status(first.record.id);
  // The record keeps the renderer's media type, though the file below is named .mp4.
  EXPECT_EQ(done.mime, "video/webm");
  // With the cache on, the clip is stored as hash-cam.mp4 under the cache folder.
  EXPECT_EQ(done.fileURL, f.folder / "renders" / "h1-cam.mp4");
  EXPECT_EQ(contents(*done.fileURL), "clip-1");
  auto payload = f.jobs->filePayload(first.record.id);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->mime, "video/webm");
  EXPECT_EQ(f.jobs->status(second.record.id)->error, "page exploded");
  // A failed job has no file to serve.
  EXPECT_EQ(f.jobs->filePayload(second.record.id), std::nullopt);

  // A late report for a finished job changes nothing.
  f.renderer.report(7, 7);
  EXPECT_EQ(f.jobs->status(first.record.id)->frame, -5);
  EXPECT_EQ(f.state(first.record.id), RenderJobState::done);
}

// Two renders of the same hash both run; only a submission after one has finished is answered from
// the cache.
TEST(AgentRenderJobsTest, CacheHitIsDoneAtOnceWithANewIdAndNoRender) {
  Fixture f;
  auto first = f.jobs->submit(submission("h"));
  ASSERT_TRUE(f.renderer.waitForCalls(1));
  // No de-duplication while the first is still running.
  auto twin = f.jobs->submit(submission("h"));
  EXPECT_FALSE(twin.cached);
  f.renderer.release({"clip", "video/webm"});
  ASSERT_TRUE(f.renderer.waitForCalls(2));
  f.renderer.release({"clip-2", "video/webm"});
  ASSERT_TRUE(f.becomes(twin.record.id, RenderJobState::done));

  // The clip for h is now cached, so this submission is done at once without a render.
  auto hit = f.jobs->submit(submission("h"));
  EXPECT_TRUE(hit.cached);
  EXPECT_EQ(hit.record.state, RenderJobState::done);
  // A cache hit reports video/mp4 whatever type the renderer gave.
  EXPECT_EQ(hit.record.mime, "video/mp4");
  EXPECT_NE(hit.record.id, first.record.id);
  auto payload = f.jobs->filePayload(hit.record.id);
  ASSERT_TRUE(payload);
  EXPECT_EQ(contents(payload->url), "clip-2");  // the later write replaced the earlier
  // Two renders in all: the hit added none.
  EXPECT_EQ(f.renderer.inputs().size(), 2u);

  // Evicted or cleared: still reported done, but no file.
  f.jobs->cache().clear();
  EXPECT_EQ(f.jobs->filePayload(hit.record.id), std::nullopt);
  EXPECT_EQ(f.state(hit.record.id), RenderJobState::done);
}

// Each case ends with the clip outside the cache: once with the switch off, once with a cache
// folder that cannot be made.
TEST(AgentRenderJobsTest, ClipGoesToTheTemporaryFolderWhenTheCacheIsOffOrFails) {
  struct Case {
    const char* name;
    bool cacheOn;
    bool cacheBroken;
  };
  for (const Case c : {Case{"off", false, false}, Case{"unwritable", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder blocker;
    // A plain file here means no folder can be made beneath it.
    std::ofstream(blocker / "file") << "x";
    // Only the broken case points the cache under that file.
    Fixture f({}, c.cacheBroken ? std::optional<fs::path>(blocker / "file" / "renders") : std::nullopt);
    f.cacheOn = c.cacheOn;
    auto job = f.jobs->submit(submission("h"));
    ASSERT_TRUE(f.renderer.waitForCalls(1));
    f.renderer.release({"clip"});
    ASSERT_TRUE(f.becomes(job.record.id, RenderJobState::done));
    auto record = *f.jobs->status(job.record.id);
    // Outside the cache, the clip is named by the job id, not by hash and cam.
    EXPECT_EQ(record.fileURL, f.folder / "tmp" / (job.record.id + ".mp4"));
    EXPECT_EQ(contents(*record.fileURL), "clip");
    // With the cache off nothing ever hits.
    if (!c.cacheOn) {
      // The release below may come before the render call starts; the outcome waits for it.
      auto again = f.jobs->submit(submission("h"));
      EXPECT_FALSE(again.cached);
      f.renderer.release({"clip"});
      EXPECT_TRUE(f.becomes(again.record.id, RenderJobState::done));
    }
  }
}

// The cache is off, so the clip must go to the temporary folder, and that folder lies under a
// plain file.
TEST(AgentRenderJobsTest, FailsWhenTheTemporaryFolderCannotBeWritten) {
  testing::TemporaryFolder folder;
  std::ofstream(folder / "file") << "x";
  HeldRenderer renderer;
  auto jobs = AgentRenderJobs::create(RenderCache(folder / "renders", 0, [] { return false; }), renderer.function(),
                                      folder / "file" / "tmp");
  auto job = jobs->submit(submission("h"));
  ASSERT_TRUE(renderer.waitForCalls(1));
  renderer.release({"clip"});
  ASSERT_TRUE(eventually([&] { return jobs->status(job.record.id)->state == RenderJobState::failed; }));
  // The stored error carries the system's own message.
  EXPECT_NE(jobs->status(job.record.id)->error->find("Not a directory"), std::string::npos)
      << *jobs->status(job.record.id)->error;
}

TEST(AgentRenderJobsTest, WaitingListIsBoundedAndARefusalRecordsNothing) {
  // {3, 10} bounds the waiting list at three jobs and ten input bytes, as the counts below show.
  Fixture f({3, 10});
  auto running = f.jobs->submit(submission("r", "[0]"));
  ASSERT_TRUE(f.renderer.waitForCalls(1));  // taken off the waiting list
  auto a = f.jobs->submit(submission("a", "[1]"));
  // Input sizes are counted in bytes: "[1]" is 3 and "[22]" is 4.
  auto b = f.jobs->submit(submission("b", "[22]"));  // 3 + 4 = 7 bytes waiting
  // True only for the queue-full error with this domain, code and message; if submit succeeds the
  // job is queued and false is returned.
  auto refuseBytes = [&](std::string input) {
    try {
      f.jobs->submit(submission("x", std::move(input)));
      return false;
    } catch (const platform::Error& error) {
      return error.domain() == kAgentRenderJobsDomain && error.code() == AgentRenderJobsErrorCode::queueFull &&
             error.message() == "render queue full";
    }
  };
  EXPECT_TRUE(refuseBytes("[333]"));               // 7 + 5 > 10
  auto c = f.jobs->submit(submission("c", "[]"));  // 9 bytes, 3 jobs
  // One byte makes 10, within the byte bound, but it would be the fourth job.
  EXPECT_TRUE(refuseBytes("1"));                   // a fourth waiting job
  // A cache hit is never refused: it waits for nothing.
  ASSERT_TRUE(f.jobs->cache().store("clip", "hit", "cam"));
  // Stored directly under hash "hit" and cam "cam", so this submission hits without queuing.
  EXPECT_TRUE(f.jobs->submit(submission("hit")).cached);

  // Once the waiting list drains, submissions are taken again.
  for (int i = 0; i < 4; ++i) f.renderer.release({"clip"});
  ASSERT_TRUE(f.becomes(c.record.id, RenderJobState::done));
  // The same five-byte input refused earlier is taken now that nothing waits.
  auto d = f.jobs->submit(submission("d", "[333]"));
  f.renderer.release({"clip"});
  EXPECT_TRUE(f.becomes(d.record.id, RenderJobState::done));
  for (const auto* job : {&running, &a, &b}) EXPECT_EQ(f.state(job->record.id), RenderJobState::done);
}

// The test runs once with the cache on and once with it off: one job finishes, one fails, one is
// left rendering, and then the clock moves past ten minutes.
TEST(AgentRenderJobsTest, AFinishedRecordGoesTenMinutesAfterItEndedNotBefore) {
  using namespace std::chrono_literals;
  for (bool cacheOn : {true, false}) {
    SCOPED_TRACE(cacheOn ? "cache on" : "cache off");
    Fixture f;
    f.cacheOn = cacheOn;
    auto done = f.jobs->submit(submission("h1"));
    auto failed = f.jobs->submit(submission("h2"));
    // After two releases this job stays held, so it is still running when the clock moves.
    auto running = f.jobs->submit(submission("h3"));
    ASSERT_TRUE(f.renderer.waitForCalls(1));
    f.renderer.release({"clip"});
    ASSERT_TRUE(f.renderer.waitForCalls(2));
    f.renderer.release({"", "", "page exploded"});
    ASSERT_TRUE(f.renderer.waitForCalls(3));
    ASSERT_TRUE(f.becomes(failed.record.id, RenderJobState::failed));
    // The cache path when on, the temporary folder path when off.
    fs::path clip = *f.jobs->status(done.record.id)->fileURL;

    // Exactly 600 seconds after they ended, both records remain.
    f.advance(600s);
    EXPECT_TRUE(f.jobs->status(done.record.id));
    EXPECT_TRUE(f.jobs->filePayload(done.record.id));
    EXPECT_EQ(f.jobs->status(failed.record.id)->error, "page exploded");

    // One more second and both expire, the done job's file with it.
    f.advance(1s);
    EXPECT_EQ(f.jobs->status(done.record.id), std::nullopt);
    EXPECT_EQ(f.jobs->filePayload(done.record.id), std::nullopt);
    EXPECT_EQ(f.jobs->status(failed.record.id), std::nullopt);
    // A job still running stays, however long it takes; its end drops the expired records.
    EXPECT_EQ(f.state(running.record.id), RenderJobState::loading);
    f.renderer.release({"clip-3"});
    ASSERT_TRUE(f.becomes(running.record.id, RenderJobState::done));
    // The cache keeps its clip for later hits; a clip in the temporary folder goes with its record,
    // removed by the pump's thread once the record turned done, so the test waits for that.
    if (cacheOn) EXPECT_TRUE(fs::exists(clip));
    else EXPECT_TRUE(eventually([&] { return !fs::exists(clip); }));
  }
}

// Ten cache hits are each finished at once, so records 0 to 6 are dropped and only the last three
// are kept.
TEST(AgentRenderJobsTest, NoMoreFinishedRecordsThanTheBoundAreKeptOldestGoingFirst) {
  RenderQueueLimits limits;
  limits.finished.maxFinishedJobs = 3;
  Fixture f(limits);
  // Every submission below hits this clip and never renders.
  ASSERT_TRUE(f.jobs->cache().store("clip", "hit", "cam"));
  std::vector<std::string> ids;
  ids.reserve(10);
  for (int i = 0; i < 10; ++i) ids.push_back(f.jobs->submit(submission("hit")).record.id);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.jobs->status(ids[i]).has_value(), i >= 7);
  }
  // The newest record still serves its file.
  EXPECT_TRUE(f.jobs->filePayload(ids.back()));
}

// A long error is cut to a bound, and a media type that is too long is replaced.
TEST(AgentRenderJobsTest, ARenderersErrorAndMediaTypeAreKeptWithinTheirBounds) {
  Fixture f;
  std::string longError = std::string(1020, 'x');
  // 1020 one-byte letters then 500 two-byte é: 2020 bytes in all.
  for (int i = 0; i < 500; ++i) longError += "\u00e9";
  auto failed = f.jobs->submit(submission("h1"));
  auto done = f.jobs->submit(submission("h2"));
  ASSERT_TRUE(f.renderer.waitForCalls(1));
  f.renderer.release({"", "", longError});
  ASSERT_TRUE(f.renderer.waitForCalls(2));
  // A media type this long is not kept; the record falls back to video/mp4.
  f.renderer.release({"clip", "video/" + std::string(250, 'x')});
  ASSERT_TRUE(f.becomes(done.record.id, RenderJobState::done));
  // Cut before the letter that would not fit whole.
  EXPECT_EQ(f.jobs->status(failed.record.id)->error, std::string(1020, 'x') + "\u2026");
  EXPECT_EQ(f.jobs->status(done.record.id)->mime, "video/mp4");
}

// Both a well-formed id that was never issued and a malformed one give nothing.
TEST(AgentRenderJobsTest, UnknownIdsAnswerNothing) {
  Fixture f;
  EXPECT_EQ(f.jobs->status("00000000-0000-0000-0000-000000000000"), std::nullopt);
  EXPECT_EQ(f.jobs->filePayload("nope"), std::nullopt);
}

}  // namespace
}  // namespace quorlin::render
