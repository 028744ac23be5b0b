#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorlin::net {

// The requests of every listener given it, each counted from its dispatch until it has let go of
// what it holds, wherever it runs: on a worker, or on the loop's thread that read it. What a
// process asks before it ends: does any request still run? Thread-safe.
class RunningRequests {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    none_.notify_all();
  }
  // Waits, at most `within`, until none runs; whether none does.
  bool waitUntilNone(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return none_.wait_for(lock, within, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t running_ = 0;
};

}  // namespace quorlin::net
