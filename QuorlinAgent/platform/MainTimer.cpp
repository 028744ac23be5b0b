#include "QuorlinAgent/platform/MainTimer.h"

#include <atomic>
#include <memory>
#include <stop_token>

#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::platform {

MainTimer systemMainTimer() {
  return [](std::chrono::steady_clock::duration delay, std::function<void()> job) {
    struct Pending {
      std::stop_source stop;
      std::atomic<bool> cancelled{false};
    };
    auto pending = std::make_shared<Pending>();
    TaskPool::shared().spawnDetached([pending, delay, job = std::move(job)](std::stop_token) mutable {
      if (!sleepFor(delay, pending->stop.get_token())) return;
      // The flag is read again on the main thread: a cancel made there after the sleep ended
      // still keeps the job from running.
      MainExecutor::shared().post([pending, job = std::move(job)] {
        if (!pending->cancelled.load()) job();
      });
    });
    return Subscription([pending] {
      pending->cancelled.store(true);
      pending->stop.request_stop();
    });
  };
}

}  // namespace quorlin::platform
