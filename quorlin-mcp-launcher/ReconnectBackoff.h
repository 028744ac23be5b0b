#pragma once

#include <algorithm>
#include <chrono>

namespace quorlin::launcher {

// The pauses between connection attempts. An agent at its connection cap, or a socket file that
// nobody serves, would otherwise be tried thousands of times a second: the first attempt goes at
// once, the next after 50 ms, each pause twice the last up to 2 s. A connection that the agent
// served starts the series again, so a restarted agent is reached at once. Not thread-safe: the
// proxy keeps it under its lock.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{50};
  static constexpr std::chrono::milliseconds kLongestPause{2000};

  // The pause to take before the next attempt; each call counts one attempt.
  std::chrono::milliseconds nextPause() {
    auto pause = next_;
    next_ = next_ == std::chrono::milliseconds::zero() ? kFirstPause : std::min(next_ * 2, kLongestPause);
    return pause;
  }

  // The next attempt goes at once again.
  void reset() { next_ = std::chrono::milliseconds::zero(); }

 private:
  std::chrono::milliseconds next_{0};
};

}  // namespace quorlin::launcher
