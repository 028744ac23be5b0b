#pragma once

// A blocking test client for the agent's listening sockets, with bounded waits only.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/Eventually.h"

namespace quorlin::testing {

using namespace std::chrono_literals;

class SocketClient {
 public:
  static SocketClient tcp(std::uint16_t port) {
    SocketClient client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) client.reset();
    return client;
  }

  static SocketClient unix(const std::string& path) {
    SocketClient client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
    if (::connect(client.fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) client.reset();
    return client;
  }

  SocketClient(SocketClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
  ~SocketClient() { reset(); }

  bool connected() const { return fd_ >= 0; }

  bool write(std::string_view bytes) { return writeUntilRefused(bytes) == bytes.size(); }

  // Sends `bytes` until all are taken or a send fails: how many the peer took, and in `error`
  // the failed send's errno (0 when every byte went).
  std::size_t writeUntilRefused(std::string_view bytes, int* error = nullptr) {
    std::size_t taken = 0;
    if (error) *error = 0;
    while (taken < bytes.size()) {
      ssize_t sent = ::send(fd_, bytes.data() + taken, bytes.size() - taken, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        if (error) *error = sent < 0 ? errno : 0;
        break;
      }
      taken += static_cast<std::size_t>(sent);
    }
    return taken;
  }

  // Sends `bytes` as long as the socket takes them without waiting: how many it took.
  std::size_t writeWhileTaken(std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
      ssize_t sent = ::send(fd_, bytes.data() + taken, bytes.size() - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      taken += static_cast<std::size_t>(sent);
    }
    return taken;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // On a Unix socket: whether the listener has read every byte sent so far (nothing of ours waits
  // in its socket), which tells a test the bytes reached the listener's own input.
  bool takenByPeer() const {
    int unread = 0;
    return ::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }

  // The bytes that have arrived and wait unread: what the listener has written that this client
  // has not taken.
  std::size_t bytesWaiting() const {
    int waiting = 0;
    return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
  }

  // Ends the connection with a reset instead of an orderly close.
  void closeWithReset() {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    reset();
  }

  // Everything until the peer ends the stream; `closed` tells whether it did within `limit`.
  std::string readUntilClosed(bool* closed = nullptr, std::chrono::milliseconds limit = kPatience) {
    return readFor(limit, closed);
  }

  // The next `count` lines (without their line feeds), or fewer when `limit` passes first.
  std::vector<std::string> readLines(std::size_t count, std::chrono::milliseconds limit = kPatience) {
    std::vector<std::string> lines;
    auto takeLines = [&](std::string& buffer) {
      std::size_t end;
      while (lines.size() < count && (end = buffer.find('\n')) != std::string::npos) {
        lines.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 1);
      }
    };
    takeLines(pending_);
    if (lines.size() < count) {
      readInto(pending_, limit, [&](std::string& buffer) {
        takeLines(buffer);
        return lines.size() >= count;
      });
    }
    return lines;
  }

  // What arrives within `limit`, without waiting for the end of the stream; `closed` tells
  // whether the stream ended meanwhile.
  std::string readFor(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string all = std::exchange(pending_, {});
    bool ended = readInto(all, limit, [](const std::string&) { return false; });
    if (closed) *closed = ended;
    return all;
  }

  // At most `most` bytes of what has arrived, without waiting: a reader that takes its replies
  // slowly. `closed` tells whether the stream has ended (or was reset).
  std::string readAtMost(std::size_t most, bool* closed = nullptr) {
    std::string bytes(most, '\0');
    ssize_t count = fd_ < 0 ? 0 : ::recv(fd_, bytes.data(), most, MSG_DONTWAIT);
    bool ended = count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (closed) *closed = ended;
    bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return bytes;
  }

 private:
  explicit SocketClient(int fd) : fd_(fd) {}

  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the stream ends (true), `done` says enough, or the time is up (false).
  template <class Done>
  bool readInto(std::string& buffer, std::chrono::milliseconds limit, Done done) {
    if (fd_ < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready == 0) return false;
      if (ready < 0) continue;
      ssize_t count = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (count <= 0) return true;  // end of stream, or reset by the peer
      buffer.append(chunk, static_cast<std::size_t>(count));
      if (done(buffer)) return false;
    }
  }

  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh loopback connection to `port`; the whole reply, which must end with the
// connection.
inline std::string exchangeOnce(std::uint16_t port, const std::string& bytes) {
  auto client = SocketClient::tcp(port);
  EXPECT_TRUE(client.connected());
  client.write(bytes);
  bool closed = false;
  std::string answer = client.readUntilClosed(&closed);
  EXPECT_TRUE(closed) << "connection left open after: " << answer;
  return answer;
}

}  // namespace quorlin::testing
