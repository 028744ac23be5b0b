#pragma once

#include <chrono>

namespace quorlin::testing {

using Patience = std::chrono::milliseconds;

// The bound of every wait for another thread or process (its start, its answer, its end): far
// above what that takes on an idle machine, so that a machine busy with builds, a parallel suite
// or sanitizers gives the same verdict. A wait ends as soon as its event comes, so the bound
// costs time only when a test is failing anyway.
inline constexpr Patience kPatience{60'000};

}  // namespace quorlin::testing
