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
// missing. Nothing when it cannot be created or is not a folder owned by this user; `problem`,
// when given, then says why, naming the folder.
std::optional<std::filesystem::path> appGroupContainer(std::string_view groupID, std::string* problem = nullptr);

// The runtime folder of the agent's sockets: $XDG_RUNTIME_DIR/quorlin/ or /tmp/quorlin-<uid>/,
// created 0700 and checked to be a folder of this user. Nothing when unusable.
std::optional<std::filesystem::path> runtimeFolder();

// The user's private temporary folder: $TMPDIR (else /tmp) + "quorlin-<uid>/", created 0700 and
// checked to be a folder of this user. Nothing when unusable.
std::optional<std::filesystem::path> privateTemporaryFolder();

// What securePrivateFolder found.
struct PrivateFolderCheck {
  // Why the folder cannot hold private files, naming it (not a folder, another user's, not
  // creatable); nothing when it can.
  std::optional<std::string> problem;
  // Nothing there, when not asked to create it (no problem then).
  bool missing = false;
  // The mode of a folder of this user that others could enter, now closed to them (0700).
  std::optional<unsigned> tightenedFrom;
};

// Makes `path` a private folder of this user: creates it (and missing parents) with mode 0700
// unless `create` is false, checks with lstat that the final folder is a real folder (not a
// link) owned by this user, and closes one that others may enter. Nothing outside `path` itself
// changes mode.
PrivateFolderCheck securePrivateFolder(const std::filesystem::path& path, bool create = true);

// securePrivateFolder(path) without a problem.
bool ensurePrivateFolder(const std::filesystem::path& path);

// Where the runtime folder is, whether or not it is usable: $XDG_RUNTIME_DIR/quorlin/ or
// /tmp/quorlin-<uid>/.
std::filesystem::path runtimeFolderPath();

}  // namespace Paths

// The rendezvous names it; its text is a literal, so the pointer ends in a NUL.
inline constexpr const char* kAppGroupID = SocketRendezvous::kAppGroupID.data();

}  // namespace quorlin::platform
