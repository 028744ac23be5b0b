#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::lumtara {

// Drains the signed-in owner's queue of explicit cloud saves, oldest first: uploads each
// checkpoint with the push client and records the receipt, until nothing new is pending, a
// failure stops it, or the account changes under it. Saves the service refuses for good are
// blocked; any other failure leaves the save pending for a later drain. A queued row that fails
// its checks is blocked as the queue is read, with one log line naming its operation and why,
// and the drain goes on past it.
//
// One drain at a time per pusher: a second runOnce meanwhile returns an empty map at once. The
// lock guards only the running flag and the generation and is never held across a database or
// network call. Each "com.quorlin.auth.changed" (any thread) moves the generation on, and a
// drain under way stops at its next check.
//
//   LumtaraPusher pusher(queue, client, [&] { return account.currentUserID(); }, shellLogFunction());
//   auto outcomes = pusher.runOnce();  // operation id -> outcome
class LumtaraPusher {
 public:
  struct Outcome {
    enum class Case { pushed, failed, blocked };
    Case kind = Case::failed;
    std::int64_t version = 0;  // pushed: the receipt's committed revision
    std::string message;       // failed: always "Cloud Save pending"

    static Outcome pushed(std::int64_t version) { return {Case::pushed, version, {}}; }
    static Outcome failed(std::string message) { return {Case::failed, 0, std::move(message)}; }
    static Outcome blocked() { return {Case::blocked, 0, {}}; }
    bool operator==(const Outcome&) const = default;
  };

  // Statuses after which the service will never take the save; 410 also erases the owner's queue.
  static constexpr std::array<int, 6> blockingStatuses = {400, 404, 409, 410, 413, 422};

  using CurrentUserID = std::function<std::optional<std::string>()>;

  // Observes "com.quorlin.auth.changed" on `center` until the pusher goes.
  LumtaraPusher(LumtaraCheckpointQueue queue, LumtaraPushClient client, CurrentUserID currentUserID,
                platform::LogFunction log, platform::NotificationCenter& center);
  LumtaraPusher(const LumtaraPusher&) = delete;
  LumtaraPusher& operator=(const LumtaraPusher&) = delete;

  // One drain: an entry per checkpoint attempted and finished, under its operation id. Never
  // throws; failures become outcomes, log lines or a silent stop. Any thread; blocks for the
  // uploads. Ends early when the calling task is cancelled.
  std::map<std::string, Outcome> runOnce();

  // Moves the generation on: a drain under way stops.
  void invalidate();

  // Whether a drain of `ownerID` started at `generation` may still upload `projectID`'s save:
  // same generation, same signed-in owner (exact text), project not cancelled (an unreadable
  // answer counts as cancelled).
  bool isCurrent(const std::string& ownerID, std::int64_t generation, const std::string& projectID) const;

  bool isRunning() const;

 private:
  struct State {
    std::mutex mutex;
    bool running = false;
    std::int64_t generation = 0;
  };

  std::int64_t generation() const;
  bool sameOwner(const std::string& ownerID) const;
  bool isStillCurrent(const std::string& ownerID, std::int64_t generation) const;

  LumtaraCheckpointQueue queue_;
  LumtaraPushClient client_;
  CurrentUserID currentUserID_;
  platform::LogFunction log_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::Subscription observer_;
};

}  // namespace quorlin::lumtara
