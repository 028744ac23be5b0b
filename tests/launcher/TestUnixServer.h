#pragma once

#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "launcher/TestDescriptors.h"

namespace quorlin::launcher_test {

// The agent's end of one accepted connection.
class ServerConnection {
 public:
  explicit ServerConnection(Descriptor fd) : fd_(std::move(fd)) {}

  std::string read(std::size_t size, Timeout timeout = kPatience) { return readUpTo(fd_.get(), size, timeout); }
  bool write(std::string_view bytes, Timeout timeout = kPatience) { return writeWithin(fd_.get(), bytes, timeout); }
  // What the agent does before it ends a connection: the launcher's next send fails, while what
  // it sent before is still read here, and replies still go out.
  void stopTakingInput() { ::shutdown(fd_.get(), SHUT_RD); }
  // True once the launcher has closed its end (it reads nothing more from this connection).
  bool waitForEnd(Timeout timeout = kPatience) { return launcher_test::waitForEnd(fd_.get(), timeout); }
  void close() { fd_.reset(); }

 private:
  Descriptor fd_;
};

// A Unix stream socket bound at a path, standing in for the agent's socket transport. Bound but
// not yet listening, the socket file exists while every connection attempt is refused, which is
// what an agent that ended without removing its socket leaves behind.
class UnixListener {
 public:
  explicit UnixListener(std::string path, bool listening = true);
  ~UnixListener() { close(); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  void listen();
  std::optional<ServerConnection> accept(Timeout timeout = kPatience);
  // The agent goes away: the listener ends and its socket file is removed.
  void close();
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  Descriptor fd_;
};

// Echoes every byte of every connection back on the same connection, on a thread of its own.
class EchoServer {
 public:
  explicit EchoServer(std::string path);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void serve();

  UnixListener listener_;
  Descriptor stopRead_;
  Descriptor stopWrite_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace quorlin::launcher_test
