#pragma once

#include <cstdint>
#include <optional>

namespace quorlin::net {

// The bytes written to the connected stream socket `fd` (a Unix one, or TCP on this machine) that
// its peer has not read yet, wherever they wait: in the peer's receive queue, or still in this
// side's. Nothing when the kernel does not tell (another kind of socket, a peer gone).
//
// Writes alone do not show how a slow peer reads: the kernel takes nothing more until its buffers
// have mostly emptied, which a peer taking a few hundred bytes a second does only after minutes,
// and a Unix socket's own count of what it has sent falls only as whole pieces of some 36 KiB are
// read. The peer's receive queue, which the kernel's socket diagnostics report, falls with every
// byte it reads.
std::optional<std::uint64_t> unreadByPeer(int fd);

}  // namespace quorlin::net
