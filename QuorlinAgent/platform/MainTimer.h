#pragma once

#include <chrono>
#include <functional>

#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::platform {

// Runs `job` on the main thread (MainExecutor) once `delay` has passed on the monotonic clock.
// Resetting or destroying the returned subscription before then cancels the job; once the job
// has started, resetting does nothing. View models take one at construction so that tests move
// time by hand instead of waiting for the "Copied" reset or the status poll.
using MainTimer = std::function<Subscription(std::chrono::steady_clock::duration delay, std::function<void()> job)>;

// A waiting task of the shared pool per job; the job itself is posted to the main thread.
MainTimer systemMainTimer();

}  // namespace quorlin::platform
