#include "StandardStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace quorlin::launcher {
namespace {

// Waits for a descriptor that the client made non-blocking; false when it can never be ready.
bool waitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (entry.revents & events) return true;
    // A hang-up on input still lets read() report the end; on output it is a failure.
    if (entry.revents & POLLNVAL) return false;
    if (entry.revents & (POLLERR | POLLHUP)) return (events & POLLIN) != 0;
  }
}

constexpr short kHangUp = POLLHUP | POLLRDHUP | POLLERR | POLLNVAL;

}  // namespace

bool waitForWakeOrInput(int wake, bool input) {
  pollfd entries[2] = {{wake, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(entries, input ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && entries[0].revents) {
      char drained[64];
      while (::read(wake, drained, sizeof drained) > 0) {
      }
      return true;
    }
    // Bytes, or the end (a hang-up, an error, a descriptor not open): a read says which.
    if (ready > 0 && input && entries[1].revents) return false;
    if (ready < 0) return !input;
  }
}

void waitForInputHangUp() {
  pollfd entry{STDIN_FILENO, POLLRDHUP, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, -1);
    if (ready > 0 && (entry.revents & kHangUp)) return;
    if (ready < 0 && errno != EINTR) return;
  }
}

std::size_t readStandardInput(std::span<char> buffer) {
  for (;;) {
    ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(STDIN_FILENO, POLLIN)) continue;
    return 0;
  }
}

bool appendReadyStandardInput(std::string& into, std::size_t most) {
  char piece[65536];
  while (most > 0) {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    if (entry.revents & POLLNVAL) return false;
    ssize_t count = ::read(STDIN_FILENO, piece, std::min(sizeof piece, most));
    if (count > 0) {
      into.append(piece, static_cast<std::size_t>(count));
      most -= static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // the end of the input, or an error that leaves nothing more to read
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT)) continue;
    return false;
  }
  return true;
}

void writeStandardErrorLine(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  (void)writeAll(STDERR_FILENO, whole);
}

void enlargeStandardPipes(int bytes) {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < bytes) (void)::fcntl(fd, F_SETPIPE_SZ, bytes);
  }
}

void occupyClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened > STDERR_FILENO) ::close(opened);
  }
}

}  // namespace quorlin::launcher
