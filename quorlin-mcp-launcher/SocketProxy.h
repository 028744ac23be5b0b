#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ReconnectBackoff.h"
#include "UnixConnection.h"

namespace quorlin::launcher {

// Relays standard input to the agent's socket and the socket to standard output, byte for byte,
// and reconnects whenever the connection drops so that the MCP client never has to restart us.
// The program makes exactly one.
class SocketProxy final {
 public:
  static constexpr std::chrono::milliseconds kSendPause{50};
  static constexpr std::size_t kReadCapacity = 65536;
  // Standard input is taken as it comes, up to this much at once; its pipe is made as large.
  static constexpr std::size_t kInputChunkCapacity = 1 << 20;
  // The most a chunk that waited grows to with what standard input had ready behind it.
  static constexpr std::size_t kHeldInputCapacity = 2 * kInputChunkCapacity;
  // Refused attempts at a socket file that is there before the launcher says nobody answers.
  static constexpr int kAttemptsBeforeNotAnswering = 4;
  // Once the client has closed its input, the requests still to send and the replies still owed
  // get this long, counted from the close; then the launcher exits whatever is left.
  static constexpr std::chrono::seconds kFinishingTime{5};

  explicit SocketProxy(std::string socketPath);
  SocketProxy(const SocketProxy&) = delete;
  SocketProxy& operator=(const SocketProxy&) = delete;

  // The relay loop; ends the process with 0 once standard input has ended and the agent has
  // closed its side after the last replies (or the finishing time is up).
  [[noreturn]] void run();

 private:
  // Blocks until a connection is ready, makes it current and starts reading from it. Before the
  // first connection nothing has been read from the input: when the client closes it empty
  // meanwhile, nothing can be owed and the process ends with 0.
  void connect(bool firstConnection);
  // Drops the connection of `generation` and reconnects, unless that connection is no longer
  // current or another thread is already reconnecting. The end of the last connection after the
  // input has ended ends the process instead.
  void handleDrop(std::int64_t generation);
  // Copies the socket of one connection to standard output until that connection ends.
  void receiveNext(std::shared_ptr<UnixConnection> connection, std::int64_t generation);
  // Sends one chunk whole, again on the next connection for as long as sends fail. A chunk that
  // had to wait (for a connection, or after a failed send) takes along what standard input had
  // ready meanwhile, still in order: a request held while no agent listened and its client's
  // cancel of it, sent since, reach the agent together, and it sees the cancel before it starts
  // the request. False when the input was found ended meanwhile.
  bool deliver(std::string_view chunk);
  // The input has ended: tells the agent so and waits for it to close its side.
  [[noreturn]] void finish();

  const std::string socketPath_;
  const int stdout_;
  // Guards conn_, generation_, backoff_ and inputEnded_ only; never held across a send, a wait, a
  // sleep or a connect.
  std::mutex lock_;
  std::shared_ptr<UnixConnection> conn_;  // absent after the first connection: reconnecting
  std::int64_t generation_ = 0;           // n for the n-th connection made
  ReconnectBackoff backoff_;
  bool inputEnded_ = false;
};

}  // namespace quorlin::launcher
