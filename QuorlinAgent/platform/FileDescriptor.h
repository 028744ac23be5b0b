#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorlin::platform {

// Closes `fd` (when it is one) exactly once. Linux releases the number even when close fails,
// EINTR included, so a close is never retried: by then the number may belong to a descriptor
// another thread has just opened. 0, or the errno of a failure other than EINTR (a write that
// never reached the file).
inline int closeDescriptor(int fd) noexcept {
  if (fd < 0) return 0;
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// The sole owner of one open descriptor, which it closes when it dies or takes another.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }

  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Hands the descriptor over without closing it; this owner is left empty.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and owns `fd` from now on.
  void reset(int fd = -1) noexcept { closeDescriptor(std::exchange(fd_, fd)); }

  // Closes now, for a caller that must know a file's last writes arrived: 0 or the errno.
  int close() noexcept { return closeDescriptor(release()); }

 private:
  int fd_ = -1;
};

}  // namespace quorlin::platform
