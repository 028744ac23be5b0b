#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "QuorlinAgent/platform/MainTimer.h"

namespace quorlin::testing {

// A MainTimer whose time moves only when the test says: advance() runs, on the calling thread,
// every job that falls due, in due order (jobs scheduled by a running job included).
class ManualMainTimer {
 public:
  platform::MainTimer timer();
  void advance(std::chrono::steady_clock::duration by);
  // Jobs scheduled and neither run nor cancelled.
  std::size_t pending() const;
  std::chrono::steady_clock::duration elapsed() const { return now_; }

 private:
  struct Job {
    std::function<void()> run;
    bool cancelled = false;
  };
  std::chrono::steady_clock::duration now_{0};
  std::uint64_t sequence_ = 0;
  std::map<std::pair<std::chrono::steady_clock::duration, std::uint64_t>, std::shared_ptr<Job>> jobs_;
};

}  // namespace quorlin::testing
