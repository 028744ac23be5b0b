#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorlin::launcher {

// One stream connection to the agent's socket. The descriptor is closed only when the last
// holder lets go, so a read or a send in progress on another thread never meets a reused number;
// cancel() is what ends the connection for everybody.
class UnixConnection {
 public:
  // Makes one attempt and returns the ready connection, or nothing when the attempt fails:
  // nothing listens, the listener's queue is full, or the listener runs as another user.
  // Never waits for the listener.
  static std::shared_ptr<UnixConnection> open(const std::string& socketPath);

  ~UnixConnection();
  UnixConnection(const UnixConnection&) = delete;
  UnixConnection& operator=(const UnixConnection&) = delete;

  // Blocks until every byte is handed to the socket; false when the connection fails first.
  bool send(std::string_view bytes);

  // Blocks for the next bytes, at most `capacity`: the count read, 0 at the end of the stream,
  // -1 on an error.
  ssize_t receive(char* buffer, std::size_t capacity);

  // Tells the agent that nothing more will be sent; receiving goes on.
  void closeSending();

  // Ends the connection in both directions; a blocked receive() or send() returns at once.
  void cancel();

 private:
  explicit UnixConnection(int fd) : fd_(fd) {}

  const int fd_;
};

}  // namespace quorlin::launcher
