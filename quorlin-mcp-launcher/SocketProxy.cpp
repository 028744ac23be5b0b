#include "SocketProxy.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "AppGroupContainer.h"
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

SocketProxy::SocketProxy(std::string socketPath) : socketPath_(std::move(socketPath)), stdout_(STDOUT_FILENO) {}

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
    connection = conn_;
  }
  // While reconnecting, the connection that owed replies is gone and a new one owes nothing.
  if (!connection) ::_exit(0);
  // The agent sees the end of the requests, answers what it has and closes; the reading side
  // relays those replies and ends the process when the agent's side ends.
  connection->closeSending();
  for (;;) ::pause();
}

bool SocketProxy::deliver(std::string_view chunk) {
  // Held here, with what followed it, once it had to wait; sent as it was read otherwise.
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
    if (waited && inputGoesOn && chunk.size() < kHeldInputCapacity) {
      if (held.empty()) held.assign(chunk);
      inputGoesOn = appendReadyStandardInput(held, kHeldInputCapacity - held.size());
      chunk = held;
    }
    if (connection->send(chunk)) return inputGoesOn;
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
    generation = ++generation_;
    conn_ = connection;
  }
  writeStandardErrorLine(texts::connected(generation));
  std::thread(&SocketProxy::receiveNext, this, std::move(connection), generation).detach();
}

void SocketProxy::handleDrop(std::int64_t generation) {
  std::shared_ptr<UnixConnection> dropped;
  {
    std::lock_guard hold(lock_);
    // An absent connection means the other side of the relay noticed this drop first and is
    // reconnecting; a second reconnect would leave two connections open.
    if (generation != generation_ || !conn_) return;
    // After the end of input only the reading side drops a connection: the agent has closed
    // its side, so every reply it was going to send has been relayed.
    if (inputEnded_) ::_exit(0);
    dropped = std::exchange(conn_, nullptr);
  }
  writeStandardErrorLine(texts::connectionDropped(generation));
  dropped->cancel();
  connect(/*firstConnection=*/false);
}

void SocketProxy::receiveNext(std::shared_ptr<UnixConnection> connection, std::int64_t generation) {
  std::vector<char> buffer(kReadCapacity);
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
    // A client that closed its input side loses these bytes; relaying the other way goes on.
    (void)writeAll(stdout_, std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  // Let go of this connection before a reconnect that may block for long.
  connection.reset();
  handleDrop(generation);
}

}  // namespace quorlin::launcher
