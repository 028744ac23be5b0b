/*
 * Finds the agent's folders from environment variables at each call and makes the private ones fit
 * for private files. Config and cache fall back to folders under home. securePrivateFolder is the
 * single check behind the group container, the runtime folder and the temporary folder. It can
 * create the folder with mode 0700, then uses lstat to reject links, things that are not folders
 * and folders of other users, and closes to 0700 a folder that others can enter.
 */
#include "QuorlinAgent/platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "QuorlinAgent/platform/SocketRendezvous.h"

namespace quorlin::platform::Paths {
namespace {

std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  return SocketRendezvous::absoluteEnvironmentPath(name);
}

}  // namespace

// The launcher finds the socket from the same data home: both come from one header.
std::filesystem::path home() { return SocketRendezvous::home(); }

std::filesystem::path dataHome() { return SocketRendezvous::dataHome(); }

// With XDG_CONFIG_HOME unset this is home()/.config.
std::filesystem::path configHome() { return absoluteEnv("XDG_CONFIG_HOME").value_or(home() / ".config"); }

std::filesystem::path cacheHome() { return absoluteEnv("XDG_CACHE_HOME").value_or(home() / ".cache"); }

PrivateFolderCheck securePrivateFolder(const std::filesystem::path& path, bool create) {
  PrivateFolderCheck check;
  // Records why, naming the path, and returns the check as it stands.
  auto fail = [&](const std::string& why) {
    check.problem = path.string() + " " + why;
    return check;
  };
  if (create) {
    std::error_code error;
    // A failure to make the parents is ignored here: mkdir below then fails and reports it.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    // EEXIST is accepted so that whatever already sits at the path goes through the checks below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(std::string("cannot be created: ") + std::strerror(errno));
  }
  struct stat info {};
  // lstat looks at a link itself, not its target. A missing path counts as `missing` only when not
  // asked to create it.
  if (::lstat(path.c_str(), &info) != 0) {
    if (!create && (errno == ENOENT || errno == ENOTDIR)) {
      check.missing = true;
      return check;
    }
    return fail(std::string("cannot be examined: ") + std::strerror(errno));
  }
  if (S_ISLNK(info.st_mode)) return fail("is a symbolic link, not a folder");
  if (!S_ISDIR(info.st_mode)) return fail("is not a folder");
  if (info.st_uid != ::geteuid()) return fail("belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  // Nobody else may enter a folder that holds sockets, the database or secrets.
  if ((info.st_mode & 077) != 0) {
    // For example, a folder at 0755 leaves 055 open: it becomes 0700 and tightenedFrom is 0755,
    // with no problem recorded.
    if (::chmod(path.c_str(), 0700) != 0)
      return fail(std::string("is open to other users and cannot be closed: ") + std::strerror(errno));
    check.tightenedFrom = static_cast<unsigned>(info.st_mode & 07777);
  }
  return check;
}

// A folder that had to be tightened still passes.
bool ensurePrivateFolder(const std::filesystem::path& path) { return !securePrivateFolder(path).problem; }

std::optional<std::filesystem::path> appGroupContainer(std::string_view groupID, std::string* problem) {
  // Refuses an empty identifier, a slash, "." and "..", which would name a folder outside the
  // containers folder or the containers folder itself.
  if (groupID.empty() || groupID.find('/') != std::string_view::npos || groupID == "." || groupID == "..") {
    if (problem) *problem = "\"" + std::string(groupID) + "\" is not a group identifier";
    return std::nullopt;
  }
  auto container = SocketRendezvous::appGroupContainerPath(groupID);
  // The containers folder is checked and created first; the first folder with a problem ends the
  // call.
  for (const auto& folder : {SocketRendezvous::containersFolder(), container}) {
    auto check = securePrivateFolder(folder);
    if (!check.problem) continue;
    if (problem) *problem = *check.problem;
    return std::nullopt;
  }
  return container;
}

std::filesystem::path runtimeFolderPath() {
  // For example, XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/quorlin; without it, an
  // effective uid of 1000 gives /tmp/quorlin-1000.
  if (auto runtime = absoluteEnv("XDG_RUNTIME_DIR")) return *runtime / "quorlin";
  return "/tmp/quorlin-" + std::to_string(::geteuid());
}

std::optional<std::filesystem::path> runtimeFolder() {
  auto folder = runtimeFolderPath();
  if (!ensurePrivateFolder(folder)) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> privateTemporaryFolder() {
  // Without TMPDIR the folder goes under /tmp.
  std::filesystem::path base = absoluteEnv("TMPDIR").value_or("/tmp");
  std::filesystem::path folder = base / ("quorlin-" + std::to_string(::geteuid()));
  if (!ensurePrivateFolder(folder)) return std::nullopt;
  return folder;
}

}  // namespace quorlin::platform::Paths
