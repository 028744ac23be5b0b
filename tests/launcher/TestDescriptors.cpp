/*
 * Gives tests deadline-bound reads, writes and end-of-stream waits on descriptors; each loops on
 * the call, polls when it would block, and returns what got through instead of failing.
 */
#include "launcher/TestDescriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorlin::launcher_test {

// A negative fd_ means nothing is held; otherwise the held descriptor is closed before the new one
// is taken.
void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The existing flags from F_GETFL are kept and O_NONBLOCK is added to them.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounding up makes a deadline 0.4 ms away wait 1 ms, not 0, which would end the loop at once; a
  // past deadline clamps to 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

std::string readUpTo(int fd, std::size_t size, Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < size) {
    ssize_t count = ::read(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
    if (count > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    // A count of 0 is end of file; any error other than EAGAIN or EINTR also stops, returning what
    // came.
    if (count == 0 || (errno != EAGAIN && errno != EINTR)) break;
    pollfd entry{fd, POLLIN, 0};
    int wait = millisecondsUntil(deadline);
    if (wait == 0 || ::poll(&entry, 1, wait) == 0) break;
  }
  return bytes;
}

std::size_t writeUpTo(int fd, std::string_view bytes, Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    // A write of 0 bytes falls through to poll, like EAGAIN.
    if (count < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd entry{fd, POLLOUT, 0};
    int wait = millisecondsUntil(deadline);
    if (wait == 0 || ::poll(&entry, 1, wait) == 0) break;
  }
  return written;
}

bool waitForEnd(int fd, Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    // A reset connection counts as the peer having ended it.
    if (count < 0 && errno != EAGAIN && errno != EINTR) return errno == ECONNRESET;
    // Bytes arriving before the end are read and discarded.
    if (count > 0) continue;
    pollfd entry{fd, POLLIN, 0};
    int wait = millisecondsUntil(deadline);
    if (wait == 0 || ::poll(&entry, 1, wait) == 0) return false;
  }
}

}  // namespace quorlin::launcher_test
