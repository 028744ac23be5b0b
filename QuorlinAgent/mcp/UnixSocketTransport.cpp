#include "QuorlinAgent/mcp/UnixSocketTransport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/mcp/TransportTexts.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/MemoryRelease.h"
#include "QuorlinAgent/platform/UnixSocket.h"

namespace quorlin::mcp {
namespace {

// The input buffer a connection keeps between lines once a large one has gone.
constexpr std::size_t kKeptInputCapacity = 1024 * 1024;

}  // namespace

UnixSocketTransport::UnixSocketTransport(std::shared_ptr<MCPServer> server, std::string socketPath,
                                         UnixSocketTransportLimits limits)
    : server_(std::move(server)), socketPath_(std::move(socketPath)), limits_(limits) {
  if (!server_) throw std::invalid_argument("UnixSocketTransport needs an MCP server");
}

UnixSocketTransport::~UnixSocketTransport() { stop(); }

void UnixSocketTransport::start() {
  std::lock_guard lock(mutex_);
  if (listener_) throw platform::Error(platform::kPosixErrorDomain, EISCONN, "socket transport already started");
  std::weak_ptr<UnixSocketTransport> weakSelf = weak_from_this();
  if (weakSelf.expired())
    throw platform::Error(platform::kPosixErrorDomain, EINVAL, "socket transport not owned by a shared pointer");

  // A file left by a run that ended without stopping would keep bind from creating the socket;
  // a socket someone still listens on is another agent's, and stays where it is.
  if (platform::unixSocketIsListening(socketPath_))
    throw platform::Error(platform::kPosixErrorDomain, EADDRINUSE, "another process serves on " + socketPath_);
  ::unlink(socketPath_.c_str());

  net::StreamListener::Options options;
  options.queueLabel = "mcp.uds";
  options.maxConnections = limits_.maxConnections;
  options.requiredPeerUID = ::geteuid();
  options.idleGivesWayAtCap = true;
  options.answersWhileDraining = true;
  options.requests = limits_.requests;
  // The loop holds the transport weakly: once the bring-up lets go, pending reads end.
  listener_ = std::make_unique<net::StreamListener>(
      options, [weakSelf](ConnectionID connection, std::string& buffer, std::size_t freshBytes) {
        auto self = weakSelf.lock();
        return self ? self->received(connection, buffer, freshBytes) : ReadOutcome::close;
      });
  try {
    listener_->startUnix(socketPath_);
  } catch (...) {
    listener_.reset();
    throw;
  }
  struct stat bound {};
  if (::lstat(socketPath_.c_str(), &bound) == 0) bound_ = BoundFile{bound.st_dev, bound.st_ino};
  listening_ = true;
}

void UnixSocketTransport::stopAccepting() {
  net::StreamListener* listener;
  std::optional<BoundFile> bound;
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return;
    listening_ = false;
    listener = listener_.get();
    bound = bound_;
  }
  listener->stopAccepting();
  // Only the socket this transport bound: one found there now is another agent's.
  struct stat found {};
  if (bound && ::lstat(socketPath_.c_str(), &found) == 0 && found.st_dev == bound->device &&
      found.st_ino == bound->inode)
    ::unlink(socketPath_.c_str());
}

void UnixSocketTransport::stop() {
  stopAccepting();
  net::StreamListener* listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_.get();
  }
  if (listener) listener->stop();
}

long UnixSocketTransport::currentActiveConnections() const {
  std::lock_guard lock(mutex_);
  return listener_ ? listener_->activeConnections() : 0;
}

UnixSocketTransport::ReadOutcome UnixSocketTransport::received(ConnectionID connection, std::string& buffer,
                                                               std::size_t freshBytes) {
  // Only new bytes can complete a line; a long unfinished line is not rescanned on every read.
  // A call without new bytes comes once a request finished while lines waited in the buffer.
  bool mayHoldLine =
      freshBytes == 0 || std::memchr(buffer.data() + buffer.size() - freshBytes, '\n', freshBytes) != nullptr;
  if (mayHoldLine) {
    std::string_view pending(buffer);
    std::size_t consumed = 0;
    bool shareFull = false;
    while (auto line = JSONRPCCodec::unframe(pending.substr(consumed))) {
      if (line->body.size() > limits_.maxLineBytes) {
        refuseOversizedLine(connection);
        return ReadOutcome::stopReading;
      }
      // A stopping transport runs nothing more, but no request it read goes unanswered: the
      // client hears at once that it must send it again, to the service that comes next.
      if (listener_->draining()) {
        refuseWhileStopping(connection, line->body);
        consumed += line->consumed;
        continue;
      }
      // One request per line, on the listener's workers: a slow call holds up nothing but its
      // own reply. With the connection's share in flight the line waits here, unread further.
      auto request = std::make_shared<Request>();
      request->line = std::string(line->body);
      bool dispatched = listener_->dispatch(
          connection, [self = shared_from_this(), connection, request] { self->answer(connection, *request); },
          [request](bool stored) { return cutReply(*request, stored); }, JSONRPCCodec::requestKind(line->body));
      if (!dispatched) {
        shareFull = true;
        break;
      }
      consumed += line->consumed;
    }
    // Blank lines carry nothing; dropping them keeps the buffer to the unfinished line.
    while (consumed < buffer.size()) {
      if (buffer[consumed] == '\n') {
        consumed += 1;
      } else if (buffer[consumed] == '\r' && consumed + 1 < buffer.size() && buffer[consumed + 1] == '\n') {
        consumed += 2;
      } else {
        break;
      }
    }
    buffer.erase(0, consumed);
    // A line of many megabytes (an import) leaves the buffer that large for as long as the
    // connection lives: what is left of it, usually nothing, is kept in one of its own size.
    if (buffer.capacity() > kKeptInputCapacity && buffer.size() < buffer.capacity() / 4) buffer.shrink_to_fit();
    // The buffer starts with whole lines still to answer; the listener reads no more meanwhile.
    if (shareFull) return ReadOutcome::keepReading;
  }
  // The unfinished line may still end in a carriage return that its line feed removes.
  if (buffer.size() > limits_.maxLineBytes + 1) {
    refuseOversizedLine(connection);
    return ReadOutcome::stopReading;
  }
  return ReadOutcome::keepReading;
}

void UnixSocketTransport::refuseOversizedLine(ConnectionID connection) {
  std::string reply =
      JSONRPCCodec::frame(JSONRPCCodec::encodeResponse(JSONRPCCodec::parseErrorResponse("payload too large")));
  listener_->send(connection, reply, true);
}

void UnixSocketTransport::refuseWhileStopping(ConnectionID connection, std::string_view line) {
  std::optional<JSONRPCID> id;
  try {
    JSONRPCRequest request = JSONRPCCodec::decodeRequest(line);
    if (request.isNotification) return;
    id = request.id;
  } catch (const JSONRPCDecodeError& e) {
    id = e.id();
  } catch (...) {
    id = JSONRPCID::null();
  }
  listener_->send(connection, stoppingReply(id.value_or(JSONRPCID::null()), TransportTexts::notRunWhileStopping));
}

std::string UnixSocketTransport::stoppingReply(const JSONRPCID& id, std::string_view message) {
  return JSONRPCCodec::frame(JSONRPCCodec::encodeResponse(
      JSONRPCResponse(id, JSONRPCError{JSONRPCErrorCode::internalError, std::string(message), std::nullopt})));
}

// At the stop's bound, once the request's writes are ended: the error it gets never hides a
// change that is stored, nor tells of one that was not.
std::string UnixSocketTransport::cutReply(Request& request, bool stored) {
  if (request.answered.exchange(true)) return {};
  JSONRPCID id = JSONRPCID::null();
  try {
    JSONRPCRequest decoded = JSONRPCCodec::decodeRequest(request.line);
    if (decoded.isNotification) return {};
    id = decoded.id.value_or(JSONRPCID::null());
  } catch (const JSONRPCDecodeError& e) {
    id = e.id();
  } catch (...) {
  }
  return stoppingReply(id, stored ? TransportTexts::cutAfterStoring : TransportTexts::cutBeforeStoring);
}

void UnixSocketTransport::answer(ConnectionID connection, Request& request) {
  const std::string& line = request.line;
  std::string reply;
  try {
    JSONRPCRequest decoded = JSONRPCCodec::decodeRequest(line);
    JSONRPCResponse response = server_->dispatch(decoded);
    if (decoded.isNotification) {
      platform::releaseMemoryAfter(line.size(), 0);
      return;
    }
    reply = JSONRPCCodec::encodeResponse(response);
  } catch (...) {
    try {
      reply = JSONRPCCodec::encodeResponse(JSONRPCCodec::failureResponse(std::current_exception()));
    } catch (...) {
      return;  // not even the error can be written
    }
  }
  // Answered already when the stop's bound came first.
  if (request.answered.exchange(true)) return;
  // The line goes before the trim below, which then gives its memory back too; once answered,
  // nothing reads it any more.
  std::size_t lineBytes = line.size();
  std::string().swap(request.line);
  // One send per reply: lines never interleave, whatever order the tasks finish in. The reply
  // is framed in place and handed over, not copied.
  reply.push_back('\n');
  std::size_t replyBytes = reply.size();
  listener_->sendOwned(connection, std::move(reply));
  platform::releaseMemoryAfter(lineBytes, replyBytes);
  if (std::max(lineBytes, replyBytes) >= platform::kLargeCallBytes) listener_->releaseMemoryWhenSettled();
}

}  // namespace quorlin::mcp
