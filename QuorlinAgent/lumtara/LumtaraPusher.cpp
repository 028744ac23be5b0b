#include "QuorlinAgent/lumtara/LumtaraPusher.h"

#include <algorithm>
#include <set>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::lumtara {

namespace {

constexpr const char* kPendingText = "Cloud Save pending";
constexpr const char* kQueueUnavailable = "Lumtara Save queue unavailable";
constexpr const char* kRemainsPending = "Lumtara explicit Cloud Save remains pending";

// Another program wrote the operation id: its bytes go into the line as printable ASCII, the
// rest (line breaks, quotes, bytes that are not UTF-8) as escapes, so the line stays one line.
std::string quotedOperationID(const LumtaraCheckpointQueue::BlockedRow& row) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (char c : row.operationID) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      quoted += c;
    } else {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    }
  }
  quoted += row.operationIDCut ? "…\"" : "\"";
  return quoted;
}

std::string blockedLine(const LumtaraCheckpointQueue::BlockedRow& row) {
  return "Lumtara Save blocked queued operation " + quotedOperationID(row) + ": " + row.reason;
}

bool isBlocking(int status) {
  return std::find(LumtaraPusher::blockingStatuses.begin(), LumtaraPusher::blockingStatuses.end(), status) !=
         LumtaraPusher::blockingStatuses.end();
}

// The database's errors are ignored where the outcome stands anyway.
template <class Operation>
void ignoringErrors(Operation&& operation) {
  try {
    operation();
  } catch (...) {
  }
}

}  // namespace

LumtaraPusher::LumtaraPusher(LumtaraCheckpointQueue queue, LumtaraPushClient client, CurrentUserID currentUserID,
                             platform::LogFunction log, platform::NotificationCenter& center)
    : queue_(std::move(queue)),
      client_(std::move(client)),
      currentUserID_(std::move(currentUserID)),
      log_(std::move(log)) {
  // The observer holds the state weakly and runs on the posting thread: it only bumps the
  // generation under the lock.
  std::weak_ptr<State> weak = state_;
  observer_ = center.observe(account::kAuthChangedNotification, [weak] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      ++state->generation;
    }
  });
}

void LumtaraPusher::invalidate() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
}

std::int64_t LumtaraPusher::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

bool LumtaraPusher::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool LumtaraPusher::sameOwner(const std::string& ownerID) const {
  auto current = currentUserID_();
  return current && *current == ownerID;
}

bool LumtaraPusher::isStillCurrent(const std::string& ownerID, std::int64_t generation) const {
  return this->generation() == generation && sameOwner(ownerID);
}

bool LumtaraPusher::isCurrent(const std::string& ownerID, std::int64_t generation, const std::string& projectID) const {
  if (!isStillCurrent(ownerID, generation)) return false;
  try {
    return !queue_.isProjectCancelled(ownerID, projectID);
  } catch (...) {
    return false;
  }
}

std::map<std::string, LumtaraPusher::Outcome> LumtaraPusher::runOnce() {
  std::map<std::string, Outcome> outcomes;
  auto owner = currentUserID_();
  if (!owner) return outcomes;
  std::int64_t drainGeneration = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return outcomes;
    state_->running = true;
    drainGeneration = state_->generation;
  }
  // However the drain ends, the next one may start.
  struct EndOfDrain {
    State& state;
    ~EndOfDrain() {
      std::lock_guard lock(state.mutex);
      state.running = false;
    }
  } endOfDrain{*state_};
  std::set<std::string> attempted;

  while (isStillCurrent(*owner, drainGeneration) && !platform::isCurrentTaskCancelled()) {
    std::vector<LumtaraCheckpointRequest> pending;
    try {
      // A row that can never be sent is blocked on the way, so it holds back no later save.
      pending = queue_.pending(*owner, [this](const auto& row) { log_(blockedLine(row)); });
    } catch (...) {
      log_(kQueueUnavailable);
      break;
    }
    // pending gives at most the oldest; once that one was tried, this drain is done.
    auto next = std::find_if(pending.begin(), pending.end(),
                             [&](const auto& request) { return !attempted.count(request.operationID()); });
    if (next == pending.end()) break;
    const LumtaraCheckpointRequest request = *next;
    attempted.insert(request.operationID());

    try {
      auto receipt = client_.publish(request, [&] { return isCurrent(*owner, drainGeneration, request.projectID()); });
      // The account moved on after the upload: the save stays pending and gets no outcome.
      if (!isStillCurrent(*owner, drainGeneration)) break;
      queue_.acknowledge(request, receipt);
      outcomes.insert_or_assign(request.operationID(), Outcome::pushed(request.validateReceipt(receipt)));
      continue;
    } catch (const LumtaraPushClient::HTTPFailure& failure) {
      if (isBlocking(failure.status())) {
        ignoringErrors([&] { queue_.block(request); });
        outcomes.insert_or_assign(request.operationID(), Outcome::blocked());
        if (failure.status() != 410) continue;
        // Gone: the service holds nothing more for this owner.
        ignoringErrors([&] { queue_.erase(*owner); });
        break;
      }
    } catch (...) {
    }
    outcomes.insert_or_assign(request.operationID(), Outcome::failed(kPendingText));
    log_(kRemainsPending);
    break;
  }
  return outcomes;
}

}  // namespace quorlin::lumtara
