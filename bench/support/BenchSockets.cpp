/*
 * Blocking socket helpers for benchmark clients. Loops write or read a full count across short
 * transfers and interruptions, connectors open a Unix path or a loopback TCP port, and a free-port
 * finder binds and releases a port. An HTTP POST to /rpc reads one reply by its Content-Length.
 * The connectors hand their socket to the caller, while rpcExchange closes its own.
 */
#include "support/BenchSockets.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace quorlin::bench {

bool writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t count = ::write(fd, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool readExactly(int fd, char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t count = ::read(fd, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    // A read of zero means the stream ended before `size` bytes arrived.
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

int connectUnix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of overrunning it, and the connect then
  // names the shortened path.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTCP(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0, left by the zeroed address, lets the kernel pick an unused port. The port is released
  // at close, so another process may take it before the caller binds it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "cannot bind a loopback socket");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string rpcPost(std::uint16_t port, const std::string& secret, const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + secret +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::optional<std::string> rpcExchange(std::uint16_t port, const std::string& secret, const std::string& body,
                                       std::chrono::milliseconds patience) {
  int fd = connectTCP(port);
  if (fd < 0) return std::nullopt;
  std::string request = rpcPost(port, secret, body);
  std::string reply;
  std::optional<std::size_t> whole;
  bool sent = writeAll(fd, request.data(), request.size());
  constexpr std::size_t kChunk = 1 << 20;
  // Reads until the head's Content-Length is known and that many body bytes have arrived. For
  // example, a head whose blank line starts at offset 100 with Content-Length: 50 gives whole =
  // 100 + 4 + 50 = 154.
  while (sent && (!whole || reply.size() < *whole)) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(patience.count())) <= 0) break;
    std::size_t had = reply.size();
    reply.resize(had + kChunk);
    ssize_t count = ::recv(fd, reply.data() + had, kChunk, 0);
    // The buffer grows by one chunk for recv to fill, then shrinks back to the bytes actually
    // received.
    reply.resize(had + static_cast<std::size_t>(count > 0 ? count : 0));
    if (count <= 0) break;
    auto headEnd = reply.find("\r\n\r\n");
    auto length = reply.find("Content-Length: ");
    // The header must stand before the blank line, so a match inside the body is ignored. 16 is
    // the length of "Content-Length: ", and stoul stops at the carriage return that follows the
    // number.
    if (!whole && headEnd != std::string::npos && length != std::string::npos && length < headEnd)
      whole = headEnd + 4 + std::stoul(reply.substr(length + 16));
  }
  ::close(fd);
  if (!whole || reply.size() < *whole) return std::nullopt;
  return reply;
}

}  // namespace quorlin::bench
