#pragma once

#include <cstddef>
#include <filesystem>

namespace quorlin::testing {

// The connections a Unix socket listening at `path` has accepted and not yet closed, as the
// kernel lists them (an accepted socket is named by its listener's path in /proc/net/unix),
// whoever holds them. How a test sees a listener of its own process let go of a peer that has
// gone: the peer's end is closed, so the listener's closing shows nowhere else.
std::size_t acceptedConnectionsAt(const std::filesystem::path& path);

}  // namespace quorlin::testing
