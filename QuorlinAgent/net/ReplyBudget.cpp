#include "QuorlinAgent/net/ReplyBudget.h"

#include <algorithm>
#include <utility>

namespace quorlin::net {

void ReplyBudget::hold(std::size_t bytes) {
  std::size_t now = held_.fetch_add(bytes) + bytes;
  if (now >= kTrimAfter) trimArmed_.store(true);
}

bool ReplyBudget::release(std::size_t bytes) {
  if (bytes == 0) return false;
  std::size_t now = held_.fetch_sub(bytes) - bytes;
  if (waiting_.load() > 0) tellWatchers();
  return now < kTrimBelow && trimArmed_.load() && trimArmed_.exchange(false);
}

bool ReplyBudget::admit(std::string_view kind, Reservation& taken, Reach reach) {
  std::lock_guard lock(mutex_);
  taken = {};
  std::size_t* estimate = kind.empty() ? &largest_ : estimateLocked(kind);
  if (!estimate && reach == Reach::withinBudget) return false;
  if (!estimate) {
    // Nothing is known of its size: one is built, and what it queues counts.
    if (!measuring_.emplace(kind).second) return false;
    taken.measuring = true;
    return true;
  }
  std::size_t need = *estimate * kBuildFactor;
  std::size_t now = held_.load();
  bool small = *estimate <= smallReply();
  if (now + need <= limit_) {
    taken.bytes = need;
  } else if (reach == Reach::withinBudget) {
    return false;
  } else if (small && smallReserved_ + need <= smallAllowance()) {
    taken.bytes = need;
    taken.small = true;
    smallReserved_ += need;
  } else if (!small && pastBudget_ < kPastBudget && now - pastReserved_ <= limit_) {
    // Past the budget only while no reply already built holds it overdrawn: a peer that leaves
    // such replies unread then stops further ones until it takes them or goes.
    taken.bytes = need;
    taken.pastBudget = true;
    ++pastBudget_;
    pastReserved_ += need;
  } else {
    return false;
  }
  hold(taken.bytes);
  return true;
}

bool ReplyBudget::unreserve(Reservation& taken) {
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    bytes = std::exchange(taken.bytes, 0);
    if (taken.pastBudget) pastReserved_ -= bytes;
    if (std::exchange(taken.small, false)) smallReserved_ -= bytes;
  }
  return release(bytes);
}

bool ReplyBudget::settle(std::string_view kind, Reservation& taken, std::size_t replied) {
  bool trim = unreserve(taken);
  bool slots = taken.pastBudget || taken.measuring;
  {
    std::lock_guard lock(mutex_);
    endLocked(kind, taken);
    largest_ = std::max(replied, largest_ - largest_ / 8);
    if (std::size_t* estimate = kind.empty() ? nullptr : estimateLocked(kind); estimate) {
      *estimate = std::max(replied, *estimate - *estimate / 8);
    } else if (kind.empty()) {
      // Reckoned by the largest of any kind, kept above.
    } else if (estimates_.size() < kKinds) {
      estimates_.emplace(std::string(kind), replied);
    } else {
      otherKinds_ = replied;
    }
  }
  // A smaller reckoning, or a slot free, may let parked requests run.
  if (waiting_.load() > 0 && (slots || replied > 0)) tellWatchers();
  return trim;
}

bool ReplyBudget::giveBack(std::string_view kind, Reservation& taken) {
  bool trim = unreserve(taken);
  bool slots = taken.pastBudget || taken.measuring;
  {
    std::lock_guard lock(mutex_);
    endLocked(kind, taken);
  }
  if (slots && waiting_.load() > 0) tellWatchers();
  return trim;
}

void ReplyBudget::endLocked(std::string_view kind, Reservation& taken) {
  if (std::exchange(taken.pastBudget, false)) --pastBudget_;
  if (std::exchange(taken.measuring, false)) {
    if (auto found = measuring_.find(kind); found != measuring_.end()) measuring_.erase(found);
  }
}

void ReplyBudget::waiting(int change) {
  if (waiting_.fetch_add(change) == 0 && change > 0) tellWatchers();
}

std::size_t ReplyBudget::watch(std::function<void()> freed) {
  std::lock_guard lock(watchersMutex_);
  watchers_.emplace(nextWatch_, std::move(freed));
  return nextWatch_++;
}

void ReplyBudget::unwatch(std::size_t id) {
  std::lock_guard lock(watchersMutex_);
  watchers_.erase(id);
}

void ReplyBudget::tellWatchers() {
  std::lock_guard lock(watchersMutex_);
  for (auto& [id, freed] : watchers_) freed();
}

std::optional<std::size_t> ReplyBudget::replyEstimate(std::string_view kind) const {
  std::lock_guard lock(mutex_);
  if (kind.empty()) return largest_;
  auto found = estimates_.find(kind);
  if (found != estimates_.end()) return found->second;
  if (estimates_.size() >= kKinds) return otherKinds_;
  return std::nullopt;
}

void ReplyBudget::noteReply(std::string_view kind, std::size_t bytes) {
  Reservation none;
  (void)settle(kind, none, bytes);
}

std::size_t* ReplyBudget::estimateLocked(std::string_view kind) {
  auto found = estimates_.find(kind);
  if (found != estimates_.end()) return &found->second;
  if (estimates_.size() >= kKinds && otherKinds_) return &*otherKinds_;
  return nullptr;
}

}  // namespace quorlin::net
