#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/SocketRendezvous.h"

namespace quorlin::platform {

// Every path derives from the XDG variables (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_RUNTIME_DIR), read at each call, so a test only points them at a temp dir.
namespace Paths {

std::filesystem::path home();
std::filesystem::path dataHome();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path cacheHome();   // $XDG_CACHE_HOME or ~/.cache

// The container of an application group: <dataHome>/quorlin/<groupID>/, created 0700 when
// missing. Nothing when it cannot be created or is not a folder owned by this user.
std::optional<std::filesystem::path> appGroupContainer(std::string_view groupID);

// The runtime folder of the agent's sockets: $XDG_RUNTIME_DIR/quorlin/ or /tmp/quorlin-<uid>/,
// created 0700 and checked to be a folder of this user. Nothing when unusable.
std::optional<std::filesystem::path> runtimeFolder();

// The user's private temporary folder: $TMPDIR (else /tmp) + "quorlin-<uid>/", created 0700 and
// checked to be a folder of this user. Nothing when unusable.
std::optional<std::filesystem::path> privateTemporaryFolder();

// Creates `path` (and missing parents) with mode 0700 and checks that the final folder is a
// real folder (not a link) owned by this user; false otherwise.
bool ensurePrivateFolder(const std::filesystem::path& path);

}  // namespace Paths

// The rendezvous names it; its text is a literal, so the pointer ends in a NUL.
inline constexpr const char* kAppGroupID = SocketRendezvous::kAppGroupID.data();

}  // namespace quorlin::platform
