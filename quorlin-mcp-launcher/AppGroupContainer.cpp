#include "AppGroupContainer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorlin::launcher {
namespace {

std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  // The XDG rules ignore relative values.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::filesystem::path dataHome() {
  if (auto dataHome = absoluteEnv("XDG_DATA_HOME")) return *dataHome;
  return absoluteEnv("HOME").value_or("/") / ".local/share";
}

// A link or a folder of another user could lead the launcher to a socket nobody of ours made.
bool isOwnFolder(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

std::optional<std::filesystem::path> appGroupContainer(std::string_view groupID) {
  auto quorlinFolder = dataHome() / "quorlin";
  auto container = quorlinFolder / std::string(groupID);
  if (!isOwnFolder(quorlinFolder) || !isOwnFolder(container)) return std::nullopt;
  return container;
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace quorlin::launcher
