/*
 * Wraps one connected Unix stream socket with a line buffer. Reads append raw bytes to buffer_,
 * and takeLine cuts whole lines out of it, so bytes past a newline wait for the next call. Every
 * wait goes through readSome, which polls against a deadline, so no read blocks past its limit.
 */
#include "support/UnixLineClient.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace quorlin::testing {
namespace {

// Reads what is there within the time left; -1 on timeout, 0 at end of stream.
ssize_t readSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already reached counts as a timeout before polling, so an expired wait reads
  // nothing.
  if (left.count() <= 0) return -1;
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return -1;
  char chunk[65536];
  ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got > 0) into.append(chunk, static_cast<std::size_t>(got));
  // A failed recv maps to 0, so a reset connection looks the same as an orderly end of stream.
  return got < 0 ? 0 : got;
}

}  // namespace

std::optional<UnixLineClient> UnixLineClient::connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a length equal to sun_path's size is already
  // too long.
  if (path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return UnixLineClient(fd);
}

UnixLineClient::UnixLineClient(UnixLineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

UnixLineClient::~UnixLineClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool UnixLineClient::sendLine(const std::string& line) { return sendBytes(line + "\n"); }

bool UnixLineClient::sendBytes(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Returns false on the first send that takes no bytes; chunks sent before it stay sent.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool UnixLineClient::takenByPeer() const {
  int unread = 0;
  return ::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0;
}

std::optional<std::string> UnixLineClient::takeLine() {
  auto newline = buffer_.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, newline);
  buffer_.erase(0, newline + 1);
  return line;
}

std::optional<std::string> UnixLineClient::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line already buffered from an earlier read is returned before any new read.
    if (auto line = takeLine()) return line;
    if (readSome(fd_, buffer_, deadline) <= 0) return std::nullopt;
  }
}

std::optional<std::string> UnixLineClient::readLineWhileMoving(Progress progress, std::chrono::milliseconds silence) {
  ProgressWatch watch(std::move(progress));
  for (;;) {
    if (auto line = takeLine()) return line;
    // Each wait is capped at 100 ms so the progress watch is checked often; only a timeout
    // consults it, while end of stream stops at once.
    ssize_t got = readSome(fd_, buffer_, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (got == 0) return std::nullopt;
    if (got < 0 && watch.stillFor(silence)) return std::nullopt;
  }
}

bool UnixLineClient::closedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ssize_t got = readSome(fd_, buffer_, deadline);
    if (got == 0) return true;
    if (got < 0) return false;
    // Bytes that arrive before the close are dropped, so a talkative peer neither ends the wait
    // nor fills the buffer.
    buffer_.clear();
  }
}

}  // namespace quorlin::testing
