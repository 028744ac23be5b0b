#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>

namespace quorlin::platform {

// A point in wall-clock time: every date the agent stores, sends or shows is one. It counts
// nanoseconds since 1970 in 64 bits, so it holds the instants from
// 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z and no others.
using Date = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<Date::duration, std::chrono::nanoseconds>);

// The instant `whole` seconds and `fraction` (from zero to just under a second) after
// 1970-01-01T00:00:00Z; nothing when a Date cannot hold it. A parser adds up a date's fields in
// whole seconds, where no calendar date overflows, and builds the Date through this: converted
// regardless, an instant out of range wraps round and reads as a date in another century.
std::optional<Date> dateSinceEpoch(std::chrono::seconds whole, std::chrono::nanoseconds fraction);

// The one clock: services take a `Now` at construction so that tests can move time.
using Now = std::function<Date()>;

inline Date systemNow() { return std::chrono::system_clock::now(); }

}  // namespace quorlin::platform
