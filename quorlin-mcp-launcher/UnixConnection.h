#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorlin::launcher {

// One stream connection to the agent's socket. The descriptor is closed only when the last
// holder lets go, so a read or a send in progress on another thread never meets a reused number.
class UnixConnection {
 public:
  // Makes one attempt and returns the ready connection, or nothing when the attempt fails:
  // nothing listens, the listener's queue is full, or the listener runs as another user.
  // Never waits for the listener.
  static std::shared_ptr<UnixConnection> open(const std::string& socketPath);

  ~UnixConnection();
  UnixConnection(const UnixConnection&) = delete;
  UnixConnection& operator=(const UnixConnection&) = delete;

  // Blocks until every byte is handed to the socket and returns how many were: all of them, or
  // fewer when the connection failed first (the agent stopped taking input or went away). Those
  // handed over are in the agent's queue; the rest never reached it.
  std::size_t send(std::string_view bytes);

  // Blocks for the next bytes, at most `capacity`: the count read, 0 at the end of the stream,
  // -1 on an error.
  ssize_t receive(char* buffer, std::size_t capacity);

  // Tells the agent that nothing more will be sent; receiving goes on.
  void closeSending();

 private:
  explicit UnixConnection(int fd) : fd_(fd) {}

  const int fd_;
};

}  // namespace quorlin::launcher
