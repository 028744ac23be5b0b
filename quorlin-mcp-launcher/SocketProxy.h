#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "InputHold.h"
#include "LineOutput.h"
#include "OwedAnswers.h"
#include "ReconnectBackoff.h"
#include "UnfinishedLine.h"
#include "UnixConnection.h"

namespace quorlin::launcher {

// Relays standard input to the agent's socket and the socket to standard output, and reconnects
// whenever the connection drops so that the MCP client never has to restart us. Each line the
// client writes goes to the agent once and gets its one answer: when a connection ends under a
// chunk, the next one gets what the old one did not take, from the first line it did not take
// whole, while the old one goes on relaying the answers it owes until the agent closes it; a
// request it took and did not answer by then is answered by the launcher (see OwedAnswers).
// While no agent listens, the input is read into a hold (see InputHold). Standard output gets
// whole lines only. The program makes exactly one.
class SocketProxy final {
 public:
  static constexpr std::size_t kReadCapacity = 65536;
  // Standard input is taken as it comes, up to this much at once; its pipe is made as large.
  static constexpr std::size_t kInputChunkCapacity = 1 << 20;
  // While no agent listens, input is read into the hold until it keeps this much still to be sent
  // (calls given up on meanwhile, with their cancels, are not counted: they are taken out); past
  // it the client's writes wait, and a call it gives up on behind them may run.
  static constexpr std::size_t kHoldCapacity = 4 << 20;
  // Refused attempts at a socket file that is there before the launcher says nobody answers.
  static constexpr int kAttemptsBeforeNotAnswering = 4;
  // Once the client has closed its input, the requests still to send and the replies still owed
  // get this long, counted from the close; then the launcher exits whatever is left.
  static constexpr std::chrono::seconds kFinishingTime{5};
  // The exit code when an answer longer than the longest line held whole was cut off by the end
  // of its connection after part of it went out (see LineOutput::end).
  static constexpr int kExitAnswerCutOff = 12;

  explicit SocketProxy(std::string socketPath);
  SocketProxy(const SocketProxy&) = delete;
  SocketProxy& operator=(const SocketProxy&) = delete;

  // The relay loop; ends the process with 0 once standard input has ended and the agent has
  // closed every connection still open after its last replies (or the finishing time is up).
  [[noreturn]] void run();

 private:
  // The connection in use and its generation; no connection while one is being made.
  std::pair<std::shared_ptr<UnixConnection>, std::int64_t> current();
  // Makes connections, on a thread of its own, until one is made: it becomes current, its
  // receiving side starts, and the sending side is woken. At most one runs at a time.
  void startConnecting();
  void connect();
  // Drops the connection of `generation` and starts making the next, unless that connection is
  // no longer current, another thread is already reconnecting, or the input has ended (nothing
  // more is to be sent). The dropped connection is not shut: its receiving side relays what its
  // agent still answers.
  void handleDrop(std::int64_t generation);
  // Relays the socket of one connection to standard output until the agent closes it, then
  // answers what it took and did not answer; the last of the connections open to end after the
  // input has ended ends the process.
  void receiveNext(std::shared_ptr<UnixConnection> connection, std::int64_t generation);
  // Reads the input into the hold until a connection is current, and then what input had ready.
  // Input that ends with nothing held ends the process (see finish).
  void holdUntilConnected();
  // Holds what the input has ready now, at most `most` bytes, and sees whether it ended.
  void holdReadyInput(std::size_t most);
  // Puts bytes into the hold behind what it has, after the beginning of a line the dropped
  // connection took unfinished (its agent dropped it; it starts again on the next connection).
  void hold(std::string_view bytes);
  // Sends bytes on the connection in use; what it does not take, from the first line it did not
  // take whole, goes into the hold for the next one. With no connection in use, all of it does.
  void send(std::string_view bytes);
  // The requests and cancels whose lines end in `bytes`, the next bytes for the connection in use.
  std::vector<OwedAnswers::Sending> linesEndingIn(std::string_view bytes);
  // The input has ended: tells the agent so and waits for it to close its side.
  [[noreturn]] void finish();

  const std::string socketPath_;
  LineOutput output_;
  OwedAnswers owed_;
  // Written when a connection becomes current, to wake a sending side waiting on the input.
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  // The sending side's own (the thread of run()): what the connection of generation sentOn_ took
  // of the line the client is in the middle of, what is held for the next connection, and whether
  // the input was seen to end while holding.
  UnfinishedLine unfinished_;
  std::int64_t sentOn_ = 0;
  InputHold hold_;
  bool inputEndSeen_ = false;
  // Guards conn_, generation_, openConnections_, backoff_ and inputEnded_ only; never held across
  // a send, a wait, a sleep or a connect.
  std::mutex lock_;
  std::shared_ptr<UnixConnection> conn_;  // absent while one is being made
  std::int64_t generation_ = 0;           // n for the n-th connection made
  int openConnections_ = 0;               // made and not yet closed by the agent, current or not
  ReconnectBackoff backoff_;
  bool inputEnded_ = false;
};

}  // namespace quorlin::launcher
