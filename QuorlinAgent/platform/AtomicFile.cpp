#include "QuorlinAgent/platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::platform {
namespace {

using Step = FileReplaceFailure::Step;

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

// Makes the rename itself survive a crash; a folder that cannot be synced leaves the new file in
// place all the same, so its failure is not the caller's.
void syncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::optional<FileReplaceFailure> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode) {
  auto folder = path.parent_path();
  // A dot and a random part: the temp file is hidden and never takes the name of another file.
  auto temp = folder / ("." + path.filename().string() + ".tmp-" + randomUUID());
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return FileReplaceFailure{Step::create, errno, temp};

  auto fail = [&](Step step, int error) {
    fd.reset();
    ::unlink(temp.c_str());
    return FileReplaceFailure{step, error, temp};
  };
  // The umask only ever narrows the mode at creation; the file gets what the caller asked for.
  if (::fchmod(fd.get(), mode) != 0) return fail(Step::create, errno);
  if (int error = writeAll(fd.get(), bytes)) return fail(Step::write, error);
  if (::fsync(fd.get()) != 0) return fail(Step::sync, errno);
  if (int error = fd.close()) return fail(Step::close, error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Step::rename, errno);
  syncFolder(folder);
  return std::nullopt;
}

}  // namespace quorlin::platform
