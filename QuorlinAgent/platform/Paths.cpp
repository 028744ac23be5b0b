#include "QuorlinAgent/platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

std::filesystem::path configHome() { return absoluteEnv("XDG_CONFIG_HOME").value_or(home() / ".config"); }

std::filesystem::path cacheHome() { return absoluteEnv("XDG_CACHE_HOME").value_or(home() / ".cache"); }

bool ensurePrivateFolder(const std::filesystem::path& path) {
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  // Nobody else may enter a folder that holds sockets, the database or secrets.
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

std::optional<std::filesystem::path> appGroupContainer(std::string_view groupID) {
  if (groupID.empty() || groupID.find('/') != std::string_view::npos || groupID == "." || groupID == "..")
    return std::nullopt;
  auto container = SocketRendezvous::appGroupContainerPath(groupID);
  if (!ensurePrivateFolder(SocketRendezvous::containersFolder()) || !ensurePrivateFolder(container))
    return std::nullopt;
  return container;
}

std::optional<std::filesystem::path> runtimeFolder() {
  std::filesystem::path folder;
  if (auto runtime = absoluteEnv("XDG_RUNTIME_DIR")) folder = *runtime / "quorlin";
  else folder = "/tmp/quorlin-" + std::to_string(::geteuid());
  if (!ensurePrivateFolder(folder)) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> privateTemporaryFolder() {
  std::filesystem::path base = absoluteEnv("TMPDIR").value_or("/tmp");
  std::filesystem::path folder = base / ("quorlin-" + std::to_string(::geteuid()));
  if (!ensurePrivateFolder(folder)) return std::nullopt;
  return folder;
}

}  // namespace quorlin::platform::Paths
