#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "support/Patience.h"

namespace quorlin::launcher_test {

using Timeout = std::chrono::milliseconds;

// How long a test waits for something that should happen at once; only a broken launcher
// makes a test wait this long.
using quorlin::testing::kPatience;

// An owned file descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

void setNonBlocking(int fd);

// Reads from a non-blocking descriptor until `size` bytes have come, the stream ends or the time
// is up; returns what came.
std::string readUpTo(int fd, std::size_t size, Timeout timeout);

// Writes to a non-blocking descriptor until every byte is written, it fails or the time is up;
// returns how many bytes were written.
std::size_t writeUpTo(int fd, std::string_view bytes, Timeout timeout);
inline bool writeWithin(int fd, std::string_view bytes, Timeout timeout) {
  return writeUpTo(fd, bytes, timeout) == bytes.size();
}

// Reads and discards until the stream ends; false when it does not end in time.
bool waitForEnd(int fd, Timeout timeout);

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace quorlin::launcher_test
