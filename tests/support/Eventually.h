#pragma once

#include <chrono>
#include <functional>

#include "support/Patience.h"

namespace quorlin::testing {

// Polls `condition` every few milliseconds until it holds or `limit` passes, and returns its last
// answer: the bound of every wait for something another thread or process does.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience);

}  // namespace quorlin::testing
