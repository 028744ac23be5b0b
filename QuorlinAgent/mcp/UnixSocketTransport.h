#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/net/StreamListener.h"

namespace quorlin::mcp {

// Bounds on what a peer may send. The defaults are the agent's; tests pass small ones.
struct UnixSocketTransportLimits {
  std::size_t maxLineBytes = 64 * 1024 * 1024;
  std::size_t maxConnections = 64;
  // Where requests run (the agent's one request pool; it must outlive the transport's requests),
  // how long a stop lets the requests already read run, and who hears of those cut then.
  net::StreamListener::Requests requests;
};

// Serves the MCP server to local programs (the launcher first of all) over a Unix stream socket
// as newline-delimited JSON-RPC: one request per line on the listener's workers, at most 16 of
// a connection at once, replies in the order they complete, notifications unanswered. The
// socket file is private to this user and so are its peers.
//
// Every request line it reads is answered, but one its client cancels. A client that closes its
// socket right after its last write still has every whole line it sent run, its answers dropped,
// but for calls of tools that only read (ToolDefinition::onlyReads) not started yet.
//
// Once it stops, lines still arriving on a connection that waits for its replies get an error at
// once that says to send them again; a request still running at the drain's bound gets an error
// too, once its writes are ended, saying whether a change it made was stored, and a client that
// reads late still gets every answer owed (see net::StreamListener). At the cap, the connection
// idle longest makes room for a new one, once it has answered what its client had sent it.
//
// A client gives up on a request with the notification "notifications/cancelled" (params
// "requestId", and an optional "reason"), on the connection that sent it: a request whose cancel
// is read before it starts never runs; one running stops at its next check of cancellation and
// stores nothing more. Neither is answered, nor is the cancel. A cancel names only requests sent
// before it: one sent behind it with the same id (a retry) runs. Every line that arrived together
// is read before any request of them starts, so a request and its cancel sent at once (a relay
// that held both while no agent listened) leave nothing behind. A cancel naming a request that is
// unknown, finished or another connection's changes nothing.
//
// Must be owned by a std::shared_ptr: request tasks keep the transport alive while they run.
class UnixSocketTransport : public std::enable_shared_from_this<UnixSocketTransport> {
 public:
  UnixSocketTransport(std::shared_ptr<MCPServer> server, std::string socketPath, UnixSocketTransportLimits limits = {});
  ~UnixSocketTransport();
  UnixSocketTransport(const UnixSocketTransport&) = delete;
  UnixSocketTransport& operator=(const UnixSocketTransport&) = delete;

  // Removes a file left at the path, then listens there; throws platform::Error on failure,
  // EADDRINUSE when a process listens on a socket at the path (which is left alone).
  void start();
  // Stops listening and removes the socket file it bound (not one another process bound there
  // since), so that the next transport may listen at the path at once; its connections drain
  // meanwhile: each closes once the requests it sent are answered (within the limits' drain
  // bound) and its client has taken the answers (within their delivery bound), and a line read
  // from it until then is answered at once with the error that says to send it again. Never
  // fails; idempotent.
  void stopAccepting();
  // stopAccepting(), then waits for the drain to end. Never fails; idempotent.
  void stop();
  long currentActiveConnections() const;
  // Connections still held, a peer that has gone among them until every line it sent has run.
  std::size_t currentHeldConnections() const;
  const std::string& socketPath() const { return socketPath_; }

 private:
  using ConnectionID = net::StreamListener::ConnectionID;
  using ReadOutcome = net::StreamListener::ReadOutcome;

  class InFlight;
  struct Request;

  ReadOutcome received(ConnectionID connection, std::string& buffer, std::size_t freshBytes);
  void takeCancels(ConnectionID connection, std::string& buffer, std::size_t freshBytes);
  bool dispatchLine(ConnectionID connection, std::string_view line);
  net::RequestEffect effectOf(std::string_view line, std::string_view kind) const;
  void answer(ConnectionID connection, Request& request);
  void refuseOversizedLine(ConnectionID connection);
  void refuseWhileStopping(ConnectionID connection, std::string_view line);

  const std::shared_ptr<MCPServer> server_;
  const std::string socketPath_;
  const UnixSocketTransportLimits limits_;

  mutable std::mutex mutex_;
  bool listening_ = false;
  // The socket file start() made, to tell it from one another agent made later.
  struct BoundFile {
    dev_t device;
    ino_t inode;
  };
  std::optional<BoundFile> bound_;
  // Made by start() and kept until destruction, so request tasks can always reach it.
  std::unique_ptr<net::StreamListener> listener_;
  // The requests of each connection dispatched and not yet let go, by the id their cancel names.
  const std::shared_ptr<InFlight> inFlight_;
};

}  // namespace quorlin::mcp
