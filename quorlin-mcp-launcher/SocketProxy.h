#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "LineOutput.h"
#include "ReconnectBackoff.h"
#include "UnfinishedLine.h"
#include "UnixConnection.h"

namespace quorlin::launcher {

// Relays standard input to the agent's socket and the socket to standard output, and reconnects
// whenever the connection drops so that the MCP client never has to restart us. Each line the
// client writes goes to the agent once and gets its one answer: when a connection ends under a
// chunk, the next one gets what the old one did not take, from the first line it did not take
// whole, while the old one goes on relaying the answers it owes until the agent closes it.
// Standard output gets whole lines. The program makes exactly one.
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
  // closed every connection still open after its last replies (or the finishing time is up).
  [[noreturn]] void run();

 private:
  // Blocks until a connection is ready, makes it current and starts reading from it. Before the
  // first connection nothing has been read from the input: when the client closes it empty
  // meanwhile, nothing can be owed and the process ends with 0.
  void connect(bool firstConnection);
  // Drops the connection of `generation` and reconnects, unless that connection is no longer
  // current, another thread is already reconnecting, or the input has ended (nothing more is to
  // be sent). The dropped connection is not shut: its receiving side relays what its agent still
  // answers.
  void handleDrop(std::int64_t generation);
  // Relays the socket of one connection to standard output until the agent closes it; the last of
  // the connections open to end after the input has ended ends the process.
  void receiveNext(std::shared_ptr<UnixConnection> connection, std::int64_t generation);
  // Sends one chunk; when a connection ends under it, the rest goes on the next connection, from
  // the beginning of the line the old one did not take whole (see UnfinishedLine). A chunk that
  // had to wait (for a connection, or after a failed send) takes along what standard input had
  // ready meanwhile, still in order, less the requests that a cancel held with them names (see
  // CancelledCalls): a request held while no agent listened and given up on since never reaches
  // the agent. False when the input was found ended meanwhile.
  bool deliver(std::string_view chunk);
  // The input has ended: tells the agent so and waits for it to close its side.
  [[noreturn]] void finish();

  const std::string socketPath_;
  LineOutput output_;
  // The sending side's own (the thread of run()): what the connection of generation sentOn_ took
  // of the line the client is in the middle of.
  UnfinishedLine unfinished_;
  std::int64_t sentOn_ = 0;
  // Guards conn_, generation_, openConnections_, backoff_ and inputEnded_ only; never held across
  // a send, a wait, a sleep or a connect.
  std::mutex lock_;
  std::shared_ptr<UnixConnection> conn_;  // absent after the first connection: reconnecting
  std::int64_t generation_ = 0;           // n for the n-th connection made
  int openConnections_ = 0;               // made and not yet closed by the agent, current or not
  ReconnectBackoff backoff_;
  bool inputEnded_ = false;
};

}  // namespace quorlin::launcher
