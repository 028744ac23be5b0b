#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "QuorlinAgent/lumtara/LumtaraPusher.h"
#include "QuorlinAgent/lumtara/PollBackoff.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/NetworkPathMonitor.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/platform/SerialQueue.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::lumtara {

// What the triggers wait on and listen to: the process's own in the agent, stand-ins in tests.
// Both centres are required and outlive the triggers.
struct LumtaraPushTriggerCollaborators {
  std::shared_ptr<platform::Timebase> timebase = platform::Timebase::steady();
  platform::NotificationCenter* center = nullptr;
  platform::CrossProcessNotifications* crossProcess = nullptr;
};

// Decides when the pusher drains the cloud-save queue. A run starts when the network path
// becomes usable, when the signed-in account changes, when any process announces a queued
// checkpoint ("com.quorlin.lumtara.checkpoint-pending"), and when a retry falls due after a run
// with a failure: 30 s, doubling up to 900 s. Requests during a run fold into one more run after
// it; nothing runs while the path is unusable. No polling.
//
// All state lives on the serial queue "com.quorlin.lumtara.push-triggers"; every callback
// (notification centres, the path monitor, the retry, the run's task) holds the triggers
// weakly. Built with make(); start() once; stop() (also on release) ends every registration and
// the pending retry. A run under way when they stop is not interrupted.
//
//   auto triggers = LumtaraPushTriggers::make(pusher, NetworkPathMonitor::system(false), collaborators);
//   triggers->start();
class LumtaraPushTriggers : public std::enable_shared_from_this<LumtaraPushTriggers> {
 public:
  using Outcomes = std::map<std::string, LumtaraPusher::Outcome>;
  // One drain; LumtaraPusher::runOnce in the agent.
  using RunOnce = std::function<Outcomes()>;

  static constexpr const char* kStateLabel = "com.quorlin.lumtara.push-triggers";

  using Collaborators = LumtaraPushTriggerCollaborators;

  static std::shared_ptr<LumtaraPushTriggers> make(const std::shared_ptr<LumtaraPusher>& pusher,
                                                   std::unique_ptr<platform::NetworkPathMonitor> monitor,
                                                   Collaborators collaborators);
  static std::shared_ptr<LumtaraPushTriggers> make(RunOnce runOnce,
                                                   std::unique_ptr<platform::NetworkPathMonitor> monitor,
                                                   Collaborators collaborators);
  ~LumtaraPushTriggers();

  // Registers for sign-in changes and the checkpoint-pending notice, then starts the path
  // monitor, whose first report may start a run at once.
  void start();
  // Cancels the monitor, removes both registrations, then cancels the retry on the queue.
  void stop();
  // Asks for a run; any thread, returns at once.
  void kick();
  // True from the moment a run is asked of the drain until its end is taken in, the time its
  // task takes to reach the drain included: what a stop waits for before closing the store.
  bool isRunning();

  // What the queue holds, read on it (for tests and diagnostics).
  struct Snapshot {
    bool online = false;
    bool inFlight = false;
    bool again = false;
    bool retryScheduled = false;
    double backoffCurrent = 0;
  };
  Snapshot snapshot();

  LumtaraPushTriggers(RunOnce runOnce, std::unique_ptr<platform::NetworkPathMonitor> monitor,
                      Collaborators collaborators);

 private:
  void fire();
  void pathUpdated(bool usable);
  void finished(const Outcomes& outcomes);
  void startRun();
  void cancelRetry();

  RunOnce runOnce_;
  std::unique_ptr<platform::NetworkPathMonitor> monitor_;
  Collaborators collaborators_;
  platform::SerialQueue state_;
  // Touched only on state_.
  bool online_ = false;
  bool inFlight_ = false;
  bool again_ = false;
  PollBackoff backoff_{30, 900, 2};
  platform::SerialQueue::DelayedJob retry_;
  // Registrations, touched by start() and stop() only.
  std::mutex registrationsMutex_;
  platform::Subscription authObserver_;
  platform::Subscription pendingObserver_;
  bool stopped_ = false;

  bool isStopped();
};

}  // namespace quorlin::lumtara
