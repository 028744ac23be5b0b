#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>

namespace quorlin::platform {

// The address of the Unix socket at `path`; nothing for an empty path or one too long to fit.
std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path);

// Whether a process listens on the Unix stream socket at `path` (a connection is accepted or
// waits in its backlog). False for a socket nobody listens on any more, for anything else at the
// path and for no file. Never blocks.
bool unixSocketIsListening(const std::filesystem::path& path);

// The user of the process at the other end of a connected Unix socket, as the kernel vouches for
// it (SO_PEERCRED); nothing when it cannot be told.
std::optional<uid_t> peerUserID(int fd);

}  // namespace quorlin::platform
