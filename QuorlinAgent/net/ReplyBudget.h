#pragma once

#include <atomic>
#include <cstddef>

namespace quorlin::net {

// The replies the agent holds for its peers, for every connection of every listener it is given
// to: those queued and not yet taken, and what the requests running now are reckoned to add. A
// connection's own bound keeps one peer from holding much; the budget keeps many from adding up:
// over it, a request runs only on a connection that holds nothing else, so every connection still
// gets its answers one at a time while those backed up wait. Thread-safe.
//
//   auto budget = std::make_shared<ReplyBudget>();   // one for the process, given to each listener
class ReplyBudget {
 public:
  // Some sixteen connections' worth of the per-connection bound: memory for a burst of large
  // replies to clients that take them, while a thousand ordinary replies fit in it.
  static constexpr std::size_t kDefaultBytes = 32 * 1024 * 1024;
  // Once this much was held, the heap is handed back when the hold falls below kTrimBelow: the
  // replies of a burst are freed by whichever threads sent them, and the allocator would keep
  // their pages for the rest of the session.
  static constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;
  static constexpr std::size_t kTrimBelow = 1024 * 1024;

  explicit ReplyBudget(std::size_t bytes = kDefaultBytes) : limit_(bytes) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  void hold(std::size_t bytes);
  // True once per burst: the hold has fallen below kTrimBelow after passing kTrimAfter, and the
  // caller should release free memory (off any lock).
  [[nodiscard]] bool release(std::size_t bytes);

  // Whether `more` bytes still fit.
  bool fits(std::size_t more) const { return held_.load() + more <= limit_; }
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }

  // What a request about to run is reckoned to add: the largest reply of late, fading by an
  // eighth with every reply after it, so that one large answer does not slow the next hundred
  // small ones.
  std::size_t replyEstimate() const { return estimate_.load(); }
  void noteReply(std::size_t bytes);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> estimate_{0};
  std::atomic<bool> trimArmed_{false};
};

}  // namespace quorlin::net
