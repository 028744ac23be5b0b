#include "AppGroupContainer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "QuorlinAgent/platform/SocketRendezvous.h"

namespace quorlin::launcher {
namespace {

namespace rendezvous = platform::SocketRendezvous;

// A link or a folder of another user could lead the launcher to a socket nobody of ours made.
bool isOwnFolder(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

std::optional<std::filesystem::path> appGroupContainer() {
  auto container = rendezvous::appGroupContainerPath();
  if (!isOwnFolder(rendezvous::containersFolder()) || !isOwnFolder(container)) return std::nullopt;
  return container;
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace quorlin::launcher
