/*
 * Decides when a drain runs. The auth notice, the pending notice, the path monitor and the retry
 * timer all lead to fire() on the serial queue. fire() starts at most one run at a time on the
 * shared task pool and folds any further requests into again_. When a run's outcomes return to the
 * queue, finished() either runs again, schedules a backoff retry after a failure, or resets the
 * backoff. stopped_, kept under its own mutex, blocks both new registrations and new runs.
 */
#include "QuorlinAgent/lumtara/LumtaraPushTriggers.h"

#include <chrono>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::lumtara {

std::shared_ptr<LumtaraPushTriggers> LumtaraPushTriggers::make(const std::shared_ptr<LumtaraPusher>& pusher,
                                                               std::unique_ptr<platform::NetworkPathMonitor> monitor,
                                                               Collaborators collaborators) {
  // The triggers keep the pusher alive for as long as they live.
  return make([pusher] { return pusher->runOnce(); }, std::move(monitor), std::move(collaborators));
}

std::shared_ptr<LumtaraPushTriggers> LumtaraPushTriggers::make(RunOnce runOnce,
                                                               std::unique_ptr<platform::NetworkPathMonitor> monitor,
                                                               Collaborators collaborators) {
  return std::make_shared<LumtaraPushTriggers>(std::move(runOnce), std::move(monitor), std::move(collaborators));
}

LumtaraPushTriggers::LumtaraPushTriggers(RunOnce runOnce, std::unique_ptr<platform::NetworkPathMonitor> monitor,
                                         Collaborators collaborators)
    : runOnce_(std::move(runOnce)),
      monitor_(std::move(monitor)),
      collaborators_(std::move(collaborators)),
      state_(kStateLabel, collaborators_.timebase) {}

LumtaraPushTriggers::~LumtaraPushTriggers() {
  stop();
  // The queue's destructor drops the retry and every job not yet run.
}

void LumtaraPushTriggers::start() {
  std::weak_ptr<LumtaraPushTriggers> weak = weak_from_this();
  {
    std::lock_guard lock(registrationsMutex_);
    // Calling start after stop registers nothing and leaves the monitor unstarted.
    if (stopped_) return;
    authObserver_ = collaborators_.center->observe(account::kAuthChangedNotification, [weak] {
      if (auto triggers = weak.lock()) triggers->kick();
    });
    pendingObserver_ = collaborators_.crossProcess->observe(LumtaraPushClient::pendingNotice, [weak] {
      if (auto triggers = weak.lock()) triggers->kick();
    });
  }
  // The monitor starts outside the lock, since its first report may arrive at once and go through
  // the queue.
  monitor_->start(state_, [weak](bool usable) {
    if (auto triggers = weak.lock()) triggers->pathUpdated(usable);
  });
}

void LumtaraPushTriggers::stop() {
  // The monitor is cancelled first, so no path update can fire after this point.
  monitor_->cancel();
  {
    std::lock_guard lock(registrationsMutex_);
    stopped_ = true;
    authObserver_.reset();
    pendingObserver_.reset();
  }
  std::weak_ptr<LumtaraPushTriggers> weak = weak_from_this();
  // retry_ is touched only on the queue, so cancelling is posted there. During destruction
  // weak_from_this is already expired, so this job does nothing and the queue's destructor drops
  // the retry.
  state_.async([weak] {
    if (auto triggers = weak.lock()) triggers->cancelRetry();
  });
}

void LumtaraPushTriggers::kick() {
  std::weak_ptr<LumtaraPushTriggers> weak = weak_from_this();
  state_.async([weak] {
    if (auto triggers = weak.lock()) triggers->fire();
  });
}

LumtaraPushTriggers::Snapshot LumtaraPushTriggers::snapshot() {
  Snapshot snapshot;
  state_.sync([&] { snapshot = {online_, inFlight_, again_, retry_.valid(), backoff_.current()}; });
  return snapshot;
}

void LumtaraPushTriggers::cancelRetry() {
  if (!retry_.valid()) return;
  retry_.cancel();
  retry_ = {};
}

bool LumtaraPushTriggers::isRunning() {
  bool running = false;
  state_.sync([&] { running = inFlight_; });
  return running;
}

bool LumtaraPushTriggers::isStopped() {
  std::lock_guard lock(registrationsMutex_);
  return stopped_;
}

void LumtaraPushTriggers::fire() {
  // Any fire drops a pending retry: the run it would have started is now starting, or is folded
  // into the current one.
  cancelRetry();
  // A kick posted before the stop, or a run ending after it, starts nothing more.
  if (!online_ || isStopped()) return;
  if (inFlight_) {
    again_ = true;
    return;
  }
  inFlight_ = true;
  again_ = false;
  startRun();
}

void LumtaraPushTriggers::startRun() {
  std::weak_ptr<LumtaraPushTriggers> weak = weak_from_this();
  // Off the state queue: a drain waits for the network.
  platform::TaskPool::shared().spawnDetached([weak](std::stop_token) {
    auto triggers = weak.lock();
    if (!triggers) return;
    // The strong pointer is held for the whole drain, so the triggers cannot be destroyed while a
    // run is under way.
    auto outcomes = triggers->runOnce_();
    triggers->state_.async([weak, outcomes = std::move(outcomes)] {
      if (auto again = weak.lock()) again->finished(outcomes);
    });
  });
}

void LumtaraPushTriggers::finished(const Outcomes& outcomes) {
  // inFlight_ is cleared even after a stop, so isRunning turns false and a waiting stop can go on.
  inFlight_ = false;
  if (isStopped()) return;
  bool failure = false;
  for (const auto& [operation, outcome] : outcomes)
    if (outcome.kind == LumtaraPusher::Outcome::Case::failed) failure = true;
  // A folded request takes precedence: the run starts at once, and this run's failures schedule no
  // retry.
  if (again_) {
    fire();
    return;
  }
  if (failure && online_) {
    std::weak_ptr<LumtaraPushTriggers> weak = weak_from_this();
    // The delay is taken before backOff. With a backoff of 30, 900 and 2, retries wait 30 s, then
    // 60 s and 120 s, and are capped at 900 s.
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(backoff_.current()));
    retry_ = state_.asyncAfter(delay, [weak] {
      if (auto triggers = weak.lock()) {
        // The retry that falls due is no longer pending.
        triggers->retry_ = {};
        triggers->fire();
      }
    });
    backoff_.backOff();
    return;
  }
  // A clean run, or a failure while offline, starts the next backoff from 30 s again.
  backoff_.reset();
}

void LumtaraPushTriggers::pathUpdated(bool usable) {
  bool wasOnline = online_;
  online_ = usable;
  // Only a change from offline to online resets the backoff and fires; repeated online reports do
  // nothing.
  if (online_ && !wasOnline) {
    backoff_.reset();
    fire();
  }
  // Going offline drops the pending retry; the next change back to online fires instead.
  if (!online_) cancelRetry();
}

}  // namespace quorlin::lumtara
