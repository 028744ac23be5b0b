#pragma once

#include <functional>

namespace quorlin::platform {

// SIGTERM and SIGINT turned into an ordinary call on a thread of its own, so that stopping the
// agent runs the same code as any other job instead of code limited to what a signal handler
// may do. The handler only writes the signal number to a pipe; a watcher thread reads it and
// calls `onSignal` once, for the first signal. Later signals are ignored while the stop runs:
// a second Ctrl-C must not cut the orderly stop short.
//
// Call once, from the main thread, before anything else could receive the signals. The watcher
// lives until the process ends. Throws Error when the pipe or the handlers cannot be set up.
void onTerminationSignal(std::function<void(int signal)> onSignal);

}  // namespace quorlin::platform
