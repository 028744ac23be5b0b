#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace quorlin::testing {

std::uint16_t freePort() {
  // Below the kernel's ephemeral range (32768 and up by default): a port handed out there could
  // be taken by any test's outgoing connection before the server binds it, or between a
  // take-down and the next bring-up of a server. Picked at random, so that tests running side by
  // side seldom ask for the same one.
  constexpr int kFirst = 20000, kCount = 12000;
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto port = static_cast<std::uint16_t>(kFirst + random() % kCount);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

PortHolder::PortHolder(std::uint16_t wanted) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(wanted);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port " << wanted;
  EXPECT_EQ(::listen(fd_, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

PortHolder::~PortHolder() { release(); }

void PortHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quorlin::testing
