#pragma once

#include <cstdint>

namespace quorlin::testing {

// A TCP port on 127.0.0.1 that nothing listens on at the time of asking, for a server the test
// starts (or for a connection that must be refused). Throws std::runtime_error when none is found.
std::uint16_t freePort();

}  // namespace quorlin::testing
