#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "UnixConnection.h"

namespace quorlin::launcher {

// Relays standard input to the agent's socket and the socket to standard output, byte for byte,
// and reconnects whenever the connection drops so that the MCP client never has to restart us.
// The program makes exactly one.
class SocketProxy final {
 public:
  static constexpr std::chrono::milliseconds kConnectPause{200};
  static constexpr std::chrono::milliseconds kSendPause{50};
  static constexpr std::size_t kReadCapacity = 65536;
  // Standard input is taken as it comes, up to this much at once; its pipe is made as large.
  static constexpr std::size_t kInputChunkCapacity = 1 << 20;

  explicit SocketProxy(std::string socketPath);
  SocketProxy(const SocketProxy&) = delete;
  SocketProxy& operator=(const SocketProxy&) = delete;

  // The relay loop; ends the process with 0 when standard input ends.
  [[noreturn]] void run();

 private:
  // Blocks until a connection is ready, makes it current and starts reading from it.
  void connect();
  // Drops the connection of `generation` and reconnects, unless that connection is no longer
  // current or another thread is already reconnecting.
  void handleDrop(std::int64_t generation);
  // Copies the socket of one connection to standard output until that connection ends.
  void receiveNext(std::shared_ptr<UnixConnection> connection, std::int64_t generation);
  // Sends one chunk whole, again on the next connection for as long as sends fail.
  void deliver(std::string_view chunk);

  const std::string socketPath_;
  const int stdout_;
  // Guards conn_ and generation_ only; never held across a send, a wait, a sleep or a connect.
  std::mutex lock_;
  std::shared_ptr<UnixConnection> conn_;  // absent after the first connection: reconnecting
  std::int64_t generation_ = 0;           // n for the n-th connection made
};

}  // namespace quorlin::launcher
