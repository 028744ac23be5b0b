#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/Patience.h"

namespace quorlin::testing {

// A one-way latch with bounded waits: work a test holds waits on it until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace quorlin::testing
