#include "support/Eventually.h"

#include <thread>

namespace quorlin::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool eventuallyWhileMoving(const std::function<bool()>& condition, Progress progress,
                           std::chrono::milliseconds silence) {
  ProgressWatch watch(std::move(progress));
  while (!condition()) {
    if (watch.stillFor(silence)) return condition();
    // Less often than eventually: a count or a condition may read a file or ask a process.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quorlin::testing
