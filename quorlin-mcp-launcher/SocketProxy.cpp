#include "SocketProxy.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "AppGroupContainer.h"
#include "CancelledCalls.h"
#include "LauncherTexts.h"
#include "StandardStreams.h"

namespace quorlin::launcher {
namespace {

// A client that closed its input and an agent that never closes its side must not keep the
// launcher alive: from the first sign of the end, the process has the finishing time left.
// _exit runs no destructor that a relaying thread might still need.
void startFinishingTime() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread([] {
    std::this_thread::sleep_for(SocketProxy::kFinishingTime);
    ::_exit(0);
  }).detach();
}

}  // namespace

SocketProxy::SocketProxy(std::string socketPath)
    : socketPath_(std::move(socketPath)),
      // A client that closed its end of our output loses these bytes; relaying goes on.
      output_([](std::string_view bytes) { (void)writeAll(STDOUT_FILENO, bytes); }) {}

void SocketProxy::run() {
  // The client may close its input while a chunk waits for a connection or a send is stuck on
  // an agent that reads nothing; the relay loop would not see that end until then.
  std::thread([] {
    waitForInputHangUp();
    startFinishingTime();
  }).detach();
  // Input stays in the client's pipe until the agent is reachable, so nothing is held here.
  connect(/*firstConnection=*/true);
  enlargeStandardPipes(static_cast<int>(kInputChunkCapacity));
  std::vector<char> buffer(kInputChunkCapacity);
  for (;;) {
    std::size_t count = readStandardInput(buffer);
    if (count == 0) finish();
    if (!deliver(std::string_view(buffer.data(), count))) finish();
  }
}

void SocketProxy::finish() {
  // Input that reports no hang-up (a file) ends here; it gets the same finishing time.
  startFinishingTime();
  std::shared_ptr<UnixConnection> connection;
  {
    std::lock_guard hold(lock_);
    inputEnded_ = true;
    // No connection open owes a reply: one being made would owe none.
    if (openConnections_ == 0) ::_exit(0);
    connection = conn_;
  }
  // The agent sees the end of the requests, answers what it has and closes; the receiving sides
  // relay those replies, and the last connection's end ends the process.
  if (connection) connection->closeSending();
  for (;;) ::pause();
}

bool SocketProxy::deliver(std::string_view chunk) {
  // The bytes to send when they are not the chunk as it was read: the beginning of a line sent
  // again, or input taken along after a wait.
  std::string held;
  bool waited = false;
  bool inputGoesOn = true;
  for (;;) {
    std::shared_ptr<UnixConnection> connection;
    std::int64_t generation;
    {
      std::lock_guard hold(lock_);
      connection = conn_;
      generation = generation_;
    }
    if (!connection) {
      std::this_thread::sleep_for(kSendPause);
      waited = true;
      continue;
    }
    // Whichever side noticed the end of the last connection, the line it took unfinished was
    // dropped by its agent, and starts again here. (A failed send always ends here: its
    // connection is never current again.)
    if (generation != sentOn_) {
      if (!unfinished_.empty()) {
        held = unfinished_.resumedWith(chunk);
        chunk = held;
      }
      sentOn_ = generation;
    }
    if (waited && inputGoesOn && chunk.size() < kHeldInputCapacity) {
      if (chunk.data() != held.data()) held.assign(chunk);
      inputGoesOn = appendReadyStandardInput(held, kHeldInputCapacity - held.size());
      // Calls given up on while they were held never reach the agent (see CancelledCalls).
      CancelledCalls::drop(held);
      chunk = held;
    }
    std::size_t taken = connection->send(chunk);
    unfinished_.taken(chunk.substr(0, taken));
    if (taken == chunk.size()) return inputGoesOn;
    // The agent stopped taking input, or went: the next connection gets the rest.
    chunk.remove_prefix(taken);
    handleDrop(generation);
    waited = true;
  }
}

void SocketProxy::connect(bool firstConnection) {
  std::shared_ptr<UnixConnection> connection;
  int refused = 0;
  for (;;) {
    std::chrono::milliseconds pause;
    {
      std::lock_guard hold(lock_);
      // A connection made after the end of input would have nothing to send and owe nothing.
      if (inputEnded_) return;
      pause = backoff_.nextPause();
    }
    if (!firstConnection) std::this_thread::sleep_for(pause);
    else if (inputEndsEmptyWithin(pause)) ::_exit(0);
    // A missing file is an agent that has quit; the drop line has said so already.
    if (!fileExists(socketPath_)) continue;
    if ((connection = UnixConnection::open(socketPath_))) break;
    // One line for the state, not one per attempt.
    if (++refused == kAttemptsBeforeNotAnswering) writeStandardErrorLine(texts::notAnswering(socketPath_));
  }
  std::int64_t generation;
  {
    std::lock_guard hold(lock_);
    if (inputEnded_) return;
    generation = ++generation_;
    conn_ = connection;
    ++openConnections_;
  }
  writeStandardErrorLine(texts::connected(generation));
  std::thread(&SocketProxy::receiveNext, this, std::move(connection), generation).detach();
}

void SocketProxy::handleDrop(std::int64_t generation) {
  {
    std::lock_guard hold(lock_);
    // An absent connection means the other side of the relay noticed this drop first and is
    // reconnecting; a second reconnect would leave two connections taking input.
    if (generation != generation_ || !conn_) return;
    conn_ = nullptr;
    // After the end of input nothing more is to be sent: the connections still open end the
    // process as they close.
    if (inputEnded_) return;
  }
  writeStandardErrorLine(texts::connectionDropped(generation));
  connect(/*firstConnection=*/false);
}

void SocketProxy::receiveNext(std::shared_ptr<UnixConnection> connection, std::int64_t generation) {
  std::vector<char> buffer(kReadCapacity);
  LineOutput::Pending pending;
  bool served = false;
  for (;;) {
    ssize_t count = connection->receive(buffer.data(), buffer.size());
    if (count <= 0) break;
    // An agent that sends something has taken this connection: the next reconnect goes at once.
    // One that only accepts and closes (at its connection cap) keeps the pauses growing.
    if (!served) {
      served = true;
      std::lock_guard hold(lock_);
      if (generation == generation_) backoff_.reset();
    }
    output_.relay(pending, std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  output_.end(pending);
  // Let go of this connection before a reconnect that may block for long.
  connection.reset();
  {
    std::lock_guard hold(lock_);
    if (--openConnections_ == 0 && inputEnded_) ::_exit(0);
  }
  handleDrop(generation);
}

}  // namespace quorlin::launcher
