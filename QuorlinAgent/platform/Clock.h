#pragma once

#include <chrono>
#include <functional>

namespace quorlin::platform {

// A point in wall-clock time: every date the agent stores, sends or shows is one.
using Date = std::chrono::system_clock::time_point;

// The one clock: services take a `Now` at construction so that tests can move time.
using Now = std::function<Date()>;

inline Date systemNow() { return std::chrono::system_clock::now(); }

}  // namespace quorlin::platform
