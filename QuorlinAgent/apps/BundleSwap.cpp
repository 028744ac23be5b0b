#include "QuorlinAgent/apps/BundleSwap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "QuorlinAgent/apps/AppInstaller.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::apps {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Renames aside and back where the file system cannot exchange: at every moment either the old
// bundle or the new one is at the destination, and a failed second step puts the old one back.
int exchangeByRenaming(const fs::path& staged, const fs::path& destination) {
  auto aside = destination.parent_path() / (".quorlin-old-" + upper(platform::randomUUID()));
  if (::rename(destination.c_str(), aside.c_str()) != 0) return errno;
  if (::rename(staged.c_str(), destination.c_str()) != 0) {
    int failure = errno;
    ::rename(aside.c_str(), destination.c_str());
    return failure;
  }
  // The old bundle now sits where the staged one was, as after an exchange.
  if (::rename(aside.c_str(), staged.c_str()) != 0) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  }
  return 0;
}

}  // namespace

int exchangePaths(const fs::path& a, const fs::path& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

fs::path stageAndReplace(const fs::path& source, const fs::path& destination, const ExchangeFunction& exchange) {
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  auto staged = destination.parent_path() / (".quorlin-staged-" + upper(platform::randomUUID()));
  auto fail = [&](const std::string& description) -> AppInstallerError {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    return AppInstallerError::copyFailed(description);
  };

  // The unpacked bundle is the installer's own and goes with its scratch folder: on the same file
  // system it is moved, not copied.
  if (::rename(source.c_str(), staged.c_str()) != 0) {
    fs::copy(source, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) throw fail(error.message());
  }

  if (fs::exists(fs::symlink_status(destination, error))) {
    int failure = exchange(staged, destination);
    if (failure == EINVAL || failure == ENOSYS || failure == ENOTSUP) failure = exchangeByRenaming(staged, destination);
    if (failure != 0) throw fail(std::generic_category().message(failure));
    // The old bundle is at the staged name now.
    fs::remove_all(staged, error);
    return destination;
  }
  if (::rename(staged.c_str(), destination.c_str()) != 0) throw fail(std::generic_category().message(errno));
  return destination;
}

}  // namespace quorlin::apps
