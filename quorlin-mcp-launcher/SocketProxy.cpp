#include "SocketProxy.h"

#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "AppGroupContainer.h"
#include "LauncherTexts.h"
#include "StandardStreams.h"

namespace quorlin::launcher {

SocketProxy::SocketProxy(std::string socketPath) : socketPath_(std::move(socketPath)), stdout_(STDOUT_FILENO) {}

void SocketProxy::run() {
  // Input stays in the client's pipe until the agent is reachable, so nothing is held here.
  connect();
  enlargeStandardPipes(static_cast<int>(kInputChunkCapacity));
  std::vector<char> buffer(kInputChunkCapacity);
  for (;;) {
    std::size_t count = readStandardInput(buffer);
    // The end of input ends the session at once: replies still on their way are not waited
    // for, and _exit runs no destructor that a reading thread might still need.
    if (count == 0) ::_exit(0);
    deliver(std::string_view(buffer.data(), count));
  }
}

void SocketProxy::deliver(std::string_view chunk) {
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
      continue;
    }
    if (connection->send(chunk)) return;
    handleDrop(generation);
  }
}

void SocketProxy::connect() {
  std::shared_ptr<UnixConnection> connection;
  for (;;) {
    if (fileExists(socketPath_) && (connection = UnixConnection::open(socketPath_))) break;
    std::this_thread::sleep_for(kConnectPause);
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
    dropped = std::exchange(conn_, nullptr);
  }
  writeStandardErrorLine(texts::connectionDropped(generation));
  dropped->cancel();
  connect();
}

void SocketProxy::receiveNext(std::shared_ptr<UnixConnection> connection, std::int64_t generation) {
  std::vector<char> buffer(kReadCapacity);
  for (;;) {
    ssize_t count = connection->receive(buffer.data(), buffer.size());
    if (count <= 0) break;
    // A client that closed its input side loses these bytes; relaying the other way goes on.
    (void)writeAll(stdout_, std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  // Let go of this connection before a reconnect that may block for long.
  connection.reset();
  handleDrop(generation);
}

}  // namespace quorlin::launcher
