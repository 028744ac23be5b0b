#pragma once

#include <cstdint>

namespace quorlin::testing {

// A TCP port on 127.0.0.1 that nothing listens on at the time of asking, for a server the test
// starts (or for a connection that must be refused). Throws std::runtime_error when none is found.
std::uint16_t freePort();

// Someone else listening on 127.0.0.1: at `wanted`, or at a port the system picks (0), until
// release() or the end of the holder. The test fails when the port cannot be had.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t wanted = 0);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  std::uint16_t port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quorlin::testing
