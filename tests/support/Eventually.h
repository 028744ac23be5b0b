#pragma once

#include <chrono>
#include <functional>

#include "support/Patience.h"
#include "support/ProgressWatch.h"

namespace quorlin::testing {

// Polls `condition` every few milliseconds until it holds or `limit` passes, and returns its last
// answer: the bound of every wait for something another thread or process does.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience);

// Polls `condition` until it holds, for as long as `progress` moves: false once it has stood still
// for `silence`. The wait for work whose time grows with the machine's load (a large import and
// its upload, thousands of replies): such work gets whatever time it takes while it goes on, so
// that the verdict is the same idle and beside busy loops, and work that has stopped fails the
// wait within the silence.
bool eventuallyWhileMoving(const std::function<bool()>& condition, Progress progress,
                           std::chrono::milliseconds silence = kPatience);

}  // namespace quorlin::testing
