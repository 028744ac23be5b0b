// The composition root's stop order: every service recorded as it starts, and stopped in the
// reverse order, each waiting for its own work.

#include "QuorlinAgent/app/AppDelegate.h"

#include <chrono>
#include <thread>

namespace quorlin::app {
namespace {

// How long stop() waits for a push pass in flight.
constexpr std::chrono::milliseconds kStopWait{5000};

}  // namespace

void AppDelegate::started(std::string service, std::function<void()> stopService) {
  if (observer_) observer_(service, true);
  running_.emplace_back(std::move(service), std::move(stopService));
}

void AppDelegate::stop() {
  if (stopped_) return;
  stopped_ = true;
  while (!running_.empty()) {
    auto [service, stopService] = std::move(running_.back());
    running_.pop_back();
    if (stopService) stopService();
    if (observer_) observer_(service, false);
  }
  // The recents let go of their view model and pull, and close their fallback database; a pass
  // that outlived its wait may still hold the shared one, closed next.
  if (recents_) recents_->stop();
  // A task that outlived its wait above may still hold a copy of the store: closing it here
  // waits for its query under way and fails its later ones, so the file is closed before the
  // process ends, the write-ahead log folded in and removed.
  if (store_) {
    store_->close();
    store_.reset();
    if (observer_) observer_("store", false);
  }
}

void AppDelegate::stopLumtaraPush() {
  if (!lumtaraPushTriggers_ && !lumtaraPusher_) return;
  // Nothing starts a run any more; a drain under way stops at its next check, and an upload
  // waits for its reply, which the HTTP client's idle limit bounds. The triggers also count a
  // run whose task has not reached the drain yet, which the pusher does not know of.
  if (lumtaraPushTriggers_) lumtaraPushTriggers_->stop();
  if (lumtaraPusher_) lumtaraPusher_->invalidate();
  auto running = [this] {
    return (lumtaraPushTriggers_ && lumtaraPushTriggers_->isRunning()) ||
           (lumtaraPusher_ && lumtaraPusher_->isRunning());
  };
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running()) platform::shellLog("[AppDelegate] Lumtara drain still running at stop");
  lumtaraPushTriggers_.reset();
  lumtaraPusher_.reset();
}

void AppDelegate::stopGravellionPush() {
  if (!gravellionPushTask_.valid()) return;
  gravellionPushTask_.cancel();
  // A pass in flight ends at its next cancellation point; an upload waits for its reply,
  // which the HTTP client bounds.
  if (!gravellionPushTask_.waitFor(kStopWait)) platform::shellLog("[AppDelegate] push loop still running at stop");
  gravellionPushTask_ = {};
}

}  // namespace quorlin::app
