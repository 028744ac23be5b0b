#include "UnixConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorlin::launcher {
namespace {

// Only the agent of the same user may receive what the client sends: tool calls act on the
// user's data. The credentials are those the listener had when it began to listen.
bool peerIsThisUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

}  // namespace

std::shared_ptr<UnixConnection> UnixConnection::open(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  // Non-blocking while connecting: a listener whose queue is full makes a blocking connect()
  // wait without bound, while this way the attempt fails and the next one follows.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  std::shared_ptr<UnixConnection> connection(new UnixConnection(fd));
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0 || !peerIsThisUser(fd)) return nullptr;

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  return connection;
}

UnixConnection::~UnixConnection() { ::close(fd_); }

std::size_t UnixConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    break;
  }
  return sent;
}

ssize_t UnixConnection::receive(char* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t count = ::recv(fd_, buffer, capacity, 0);
    if (count >= 0 || errno != EINTR) return count;
  }
}

void UnixConnection::closeSending() { ::shutdown(fd_, SHUT_WR); }

}  // namespace quorlin::launcher
