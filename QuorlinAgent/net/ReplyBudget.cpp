#include "QuorlinAgent/net/ReplyBudget.h"

#include <algorithm>

namespace quorlin::net {

void ReplyBudget::hold(std::size_t bytes) {
  std::size_t now = held_.fetch_add(bytes) + bytes;
  if (now >= kTrimAfter) trimArmed_.store(true);
}

bool ReplyBudget::release(std::size_t bytes) {
  std::size_t now = held_.fetch_sub(bytes) - bytes;
  return now < kTrimBelow && trimArmed_.load() && trimArmed_.exchange(false);
}

void ReplyBudget::noteReply(std::size_t bytes) {
  std::size_t last = estimate_.load();
  std::size_t next;
  do {
    next = std::max(bytes, last - last / 8);
  } while (!estimate_.compare_exchange_weak(last, next));
}

}  // namespace quorlin::net
