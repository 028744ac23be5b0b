#pragma once

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::store {

// The earlier of `a` and `b` (`a` when equal) as a date column gives it back: cut to whole
// milliseconds. Merging a remote update time with it keeps a time from a server whose clock
// runs ahead from landing in the future, and compares equal to the stored value afterwards.
platform::Date earlierDateAtStorePrecision(platform::Date a, platform::Date b);

}  // namespace quorlin::store
