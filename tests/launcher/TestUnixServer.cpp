/*
 * Runs the test's Unix stream servers on non-blocking, close-on-exec descriptors. UnixListener
 * binds its path in the constructor and may listen later; accept waits for one connection and
 * hands its descriptor to a ServerConnection, and close removes the socket file. EchoServer owns a
 * listener and a pipe: its thread runs serve, which polls the pipe, the listener and every
 * accepted connection in one loop. The destructor writes one byte into the pipe to end that loop,
 * then joins the thread.
 */
#include "launcher/TestUnixServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quorlin::launcher_test {

UnixListener::UnixListener(std::string path, bool listening) : path_(std::move(path)) {
  // Close-on-exec everywhere: a launcher that inherited this socket would keep it alive.
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied below, so a path as long as sun_path is
  // refused too.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("bind " + path_ + ": " + std::generic_category().message(errno));
  if (listening) listen();
}

void UnixListener::listen() {
  if (::listen(fd_.get(), 16) != 0)
    throw std::runtime_error(std::string("listen: ") + std::generic_category().message(errno));
}

std::optional<ServerConnection> UnixListener::accept(Timeout timeout) {
  pollfd entry{fd_.get(), POLLIN, 0};
  // Zero from poll means the time ran out and a negative value means poll failed; both give no
  // connection.
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // A non-blocking accept can still find nothing, for instance when the peer already went away.
  if (fd < 0) return std::nullopt;
  return ServerConnection(Descriptor(fd));
}

void UnixListener::close() {
  // Once closed, a second call does nothing, so the destructor after an explicit close does not
  // unlink the path again.
  if (!fd_) return;
  fd_.reset();
  ::unlink(path_.c_str());
}

EchoServer::EchoServer(std::string path) : listener_(std::move(path)) {
  int ends[2];
  // The pipe is the stop signal: serve watches the read end, the destructor writes to the other.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  stopRead_.reset(ends[0]);
  stopWrite_.reset(ends[1]);
  thread_ = std::thread([this] { serve(); });
}

EchoServer::~EchoServer() {
  (void)::write(stopWrite_.get(), "x", 1);
  thread_.join();
}

void EchoServer::serve() {
  struct Echo {
    Descriptor fd;
    std::string pending;
  };
  std::vector<Echo> echoes;
  char buffer[65536];
  for (;;) {
    // Rebuilt each round: index 0 is the stop pipe, 1 the listener, and index i + 2 the i-th echo.
    std::vector<pollfd> entries{{stopRead_.get(), POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
    for (auto& echo : echoes) {
      // Reading pauses while 1 MiB (1u << 20 bytes) waits to go back, so a peer that never reads
      // cannot make pending grow without bound; POLLOUT is asked only when something waits.
      short events = echo.pending.size() < (1u << 20) ? POLLIN : 0;
      if (!echo.pending.empty()) events |= POLLOUT;
      entries.push_back({echo.fd.get(), events, 0});
    }
    // Any poll failure other than an interrupted call ends the thread; the 1000 ms only makes the
    // loop come round.
    if (::poll(entries.data(), entries.size(), 1000) < 0 && errno != EINTR) return;
    if (entries[0].revents) return;
    if (entries[1].revents & POLLIN) {
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // The new connection was not in this round's entries; it is polled from the next round on.
        echoes.push_back({Descriptor(fd), {}});
        ++accepted_;
      }
    }
    // Bounded by the entries polled rather than by echoes, so a connection accepted just above is
    // not read with no entry of its own.
    for (std::size_t i = 0; i + 2 < entries.size(); ++i) {
      auto& echo = echoes[i];
      short revents = entries[i + 2].revents;
      if ((revents & POLLOUT) && !echo.pending.empty()) {
        ssize_t count = ::write(echo.fd.get(), echo.pending.data(), echo.pending.size());
        if (count > 0) echo.pending.erase(0, static_cast<std::size_t>(count));
      }
      // POLLHUP and POLLERR lead to a read too; it returns 0 or an error, which closes the
      // connection, while EAGAIN and EINTR keep it.
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t count = ::read(echo.fd.get(), buffer, sizeof buffer);
        if (count > 0) echo.pending.append(buffer, static_cast<std::size_t>(count));
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) echo.fd.reset();
      }
    }
    // Closed connections are dropped only after the loop, so echoes[i] and entries[i + 2] stay
    // paired inside it.
    std::erase_if(echoes, [](const Echo& echo) { return !echo.fd; });
  }
}

}  // namespace quorlin::launcher_test
