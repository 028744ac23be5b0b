#pragma once

#include <functional>
#include <stop_token>
#include <utility>

#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::platform {

// Where a view model runs a blocking call (a sign-in that waits for the browser, a token refresh,
// a pull) so that no wait ever runs on the main thread; the call posts its outcome back with
// MainExecutor. Tests give one that queues the jobs and runs them when the test says.
using Background = std::function<void(std::function<void()> job)>;

// A detached task of the shared pool per job.
inline Background poolBackground() {
  return [](std::function<void()> job) {
    TaskPool::shared().spawnDetached([job = std::move(job)](std::stop_token) { job(); });
  };
}

}  // namespace quorlin::platform
