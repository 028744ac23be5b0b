/*
 * Checks the account's profile on the web service and writes the verdict into the access gate.
 * Checks come from three sources: a detached poll loop, the auth-changed observer and refreshNow,
 * and all of them reach one Impl through weak pointers, so a callback that outlives the syncer
 * does nothing. A revision counter is bumped under the queue mutex by each sync, each sign-in
 * change and each stop. A sync stores its result only if no other sync, sign-in change or stop
 * bumped the revision after it began. A sign-in change sets the flag to false at once and
 * schedules a fresh sync.
 */
#include "QuorlinAgent/account/ProfileSyncer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::account {
namespace {

using platform::Json;
using Run = ProfileSyncer::StartArguments;
using RefreshAction = std::function<void(std::stop_token)>;

// invalid means the reply did not have the expected shape; denied means it was read but did not
// grant access.
enum class Verdict { granted, denied, invalid };

// The profile reply: every member may be missing or null; "profile" must be there.
Verdict readProfileReply(const std::string& body) {
  auto parsed = platform::readJsonObject(body);
  if (!parsed) return Verdict::invalid;
  const Json& reply = *parsed;
  auto success = reply.find("success");
  if (success != reply.end() && !success->is_null() && !success->is_boolean()) return Verdict::invalid;
  auto profile = reply.find("profile");
  if (profile == reply.end() || profile->is_null()) return Verdict::invalid;
  if (!profile->is_object()) return Verdict::invalid;
  auto access = profile->find("mcpAccess");
  if (access != profile->end() && !access->is_null() && !access->is_boolean()) return Verdict::invalid;
  // A missing or null success counts as success, and access needs mcpAccess to be exactly true.
  // {"profile":{}} is denied, {"success":false,"profile":{"mcpAccess":true}} is denied, and
  // {"profile":{"mcpAccess":true}} is granted.
  bool succeeded = success == reply.end() || success->is_null() || success->get<bool>();
  bool granted = access != profile->end() && access->is_boolean() && access->get<bool>();
  return succeeded && granted ? Verdict::granted : Verdict::denied;
}

// pollLoop ignores whether the wait was cut short and checks the stop token itself.
bool defaultSleeper(std::chrono::duration<double> seconds, std::stop_token stop) {
  return platform::sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds), stop);
}

}  // namespace

// Owned through a shared_ptr so that the loop, the observer and detached refreshes can lock a weak
// pointer and skip their work once the syncer is gone.
struct ProfileSyncer::Impl : std::enable_shared_from_this<Impl> {
  Impl(platform::NotificationCenter& c, Sleeper s) : center(c), sleeper(s ? std::move(s) : defaultSleeper) {}

  platform::NotificationCenter& center;
  Sleeper sleeper;

  // The "queue": guards these fields and serialises every write of the flag. Held only for
  // the defaults store's short local reads and writes, never across the network or a callback.
  std::mutex queue;
  platform::Subscription authObserver;
  // A sync writes the flag only if this value still equals the one it took when it started.
  std::int64_t revision = 0;
  RefreshAction refreshAction;

  platform::Task task;
  // The loop's thread, so that a stop from inside the loop (through a callback) does not wait
  // for itself.
  std::atomic<std::thread::id> loopThread{};

  void sync(const Run& run, std::stop_token stop);
  void signInChanged(const Run& run);
  static void pollLoop(const std::weak_ptr<Impl>& weak, const std::shared_ptr<const Run>& run,
                       const RefreshAction& action, const Sleeper& sleeper, std::stop_token stop);
};

void ProfileSyncer::Impl::sync(const Run& run, std::stop_token stop) {
  std::int64_t mine;
  {
    std::lock_guard guard(queue);
    mine = ++revision;
  }
  std::optional<std::string> userID = run.currentUserID();

  // Every path that does not reach a granted verdict leaves result false: no user, a missing or
  // empty bearer, a non-2xx status, an invalid or denied reply, or a thrown transport error.
  bool result = false;
  if (userID) {
    std::optional<std::string> token = run.bearer();
    if (token && !token->empty()) {
      platform::HttpRequest request;
      request.method = "GET";
      request.url = run.profileURL;
      request.headers = {{"Authorization", "Bearer " + *token}};
      request.timeout = std::chrono::seconds(15);
      try {
        platform::HttpResponse response = run.runner(request);
        if (response.status < 200 || response.status > 299) {
          run.log("mcp: profile sync denied — response unavailable");
        } else {
          Verdict verdict = readProfileReply(response.body);
          if (verdict == Verdict::invalid) run.log("mcp: profile sync denied — invalid response");
          result = verdict == Verdict::granted;
        }
      } catch (const std::exception&) {
        run.log("mcp: profile sync denied — network unavailable");
      }
    }
  }

  // The user is read before taking the queue (it reads the secret store); a sign-in change
  // after this read bumps the revision and writes false itself, so no stale grant survives.
  std::optional<std::string> userNow = run.currentUserID();
  bool changed;
  {
    std::lock_guard guard(queue);
    if (revision != mine || userNow != userID || stop.stop_requested()) return;
    bool previous = run.gate->isGranted();
    try {
      // If the gate write throws, the result is dropped without a log line or a callback.
      run.gate->setGranted(result, userID);
    } catch (const std::exception&) {
      return;
    }
    changed = previous != result;
  }
  // The log line and onAccessFlip run after the queue is released, so a callback can call
  // refreshNow or stop without blocking on the queue.
  run.log(std::string("mcp: profile sync — mcpAccess=") + (result ? "true" : "false"));
  if (changed && run.onAccessFlip) run.onAccessFlip(result);
}

void ProfileSyncer::Impl::signInChanged(const Run& run) {
  bool previous;
  RefreshAction action;
  {
    std::lock_guard guard(queue);
    // Bumping the revision makes any sync already under way drop its result.
    ++revision;
    previous = run.gate->isGranted();
    try {
      // A failing gate write is ignored; the refresh below still runs.
      run.gate->setGranted(false, std::nullopt);
    } catch (const std::exception&) {
    }
    // The action is copied under the lock and run outside it; after stop the action is empty and
    // no refresh starts.
    action = refreshAction;
  }
  if (previous && run.onAccessFlip) run.onAccessFlip(false);
  if (action) platform::TaskPool::shared().spawnDetached(action);
}

void ProfileSyncer::Impl::pollLoop(const std::weak_ptr<Impl>& weak, const std::shared_ptr<const Run>& run,
                                   const RefreshAction& action, const Sleeper& sleeper, std::stop_token stop) {
  // Recorded before the first wait, so a stop that reaches this thread through a callback in
  // action skips waiting on its own task.
  if (auto self = weak.lock()) self->loopThread = std::this_thread::get_id();
  double delay = run->interval;
  if (stop.stop_requested()) return;
  sleeper(std::chrono::duration<double>(delay), stop);
  for (;;) {
    if (stop.stop_requested()) return;
    bool before = run->gate->isGranted();
    action(stop);
    bool after = run->gate->isGranted();
    if (stop.stop_requested()) return;
    // Any change of the flag, whoever made it, brings the wait back to the base interval.
    delay = before != after ? run->interval : std::min(delay * 2, run->maxInterval);
    sleeper(std::chrono::duration<double>(delay), stop);
  }
}

ProfileSyncer::ProfileSyncer(platform::NotificationCenter& center, Sleeper sleeper)
    : impl_(std::make_shared<Impl>(center, std::move(sleeper))) {}

ProfileSyncer::~ProfileSyncer() { stop(); }

void ProfileSyncer::start(StartArguments arguments) {
  // The tests are written with ! so that NaN intervals are rejected as well.
  if (!(arguments.interval > 0) || !(arguments.maxInterval >= arguments.interval))
    throw std::invalid_argument("ProfileSyncer: interval must be > 0 and maxInterval >= interval");
  stop();

  auto run = std::make_shared<const Run>(std::move(arguments));
  // A stored grant that does not belong to the current user is cleared before the loop starts; a
  // write error here is ignored.
  if (!run->gate->isGranted(run->currentUserID())) {
    try {
      run->gate->setGranted(false, std::nullopt);
    } catch (const std::exception&) {
    }
  }

  std::weak_ptr<Impl> weak = impl_;
  RefreshAction action = [weak, run](std::stop_token stop) {
    if (auto self = weak.lock()) self->sync(*run, stop);
  };
  platform::Subscription observer = impl_->center.observe(kAuthChangedNotification, [weak, run] {
    if (auto self = weak.lock()) self->signInChanged(*run);
  });
  {
    std::lock_guard guard(impl_->queue);
    impl_->authObserver = std::move(observer);
    impl_->refreshAction = action;
  }
  // The loop gets its own copies of run, action and sleeper and reaches Impl only through the weak
  // pointer.
  impl_->task =
      platform::TaskPool::shared().spawnDetached([weak, run, action, sleeper = impl_->sleeper](std::stop_token stop) {
        Impl::pollLoop(weak, run, action, sleeper, stop);
      });
}

void ProfileSyncer::stop() {
  // The task is swapped out first, so a second stop finds an empty task.
  platform::Task task = std::exchange(impl_->task, platform::Task());
  task.cancel();
  platform::Subscription observer;
  {
    std::lock_guard guard(impl_->queue);
    observer = std::move(impl_->authObserver);
    impl_->refreshAction = nullptr;
    // Bumping the revision discards the result of any sync that is still running.
    ++impl_->revision;
  }
  observer.reset();
  if (impl_->loopThread.load() != std::this_thread::get_id()) task.wait();
}

void ProfileSyncer::refreshNow() {
  RefreshAction action;
  {
    std::lock_guard guard(impl_->queue);
    action = impl_->refreshAction;
  }
  // Runs off the caller's thread; calls can overlap, and the revision check keeps only the result
  // of the sync that started last.
  if (action) platform::TaskPool::shared().spawnDetached(action);
}

}  // namespace quorlin::account
