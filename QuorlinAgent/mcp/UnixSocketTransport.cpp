#include "QuorlinAgent/mcp/UnixSocketTransport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/mcp/TransportReplies.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/JsonRPCCancel.h"
#include "QuorlinAgent/platform/JsonTopLevel.h"
#include "QuorlinAgent/platform/UnixSocket.h"

namespace quorlin::mcp {
namespace {

// The input buffer a connection keeps between lines once a large one has gone.
constexpr std::size_t kKeptInputCapacity = 1024 * 1024;

}  // namespace

// The requests each connection has dispatched and not yet let go (its work and its cut reply
// both gone), found by the id a cancel names. Any thread.
class UnixSocketTransport::InFlight {
 public:
  void add(Request* request);
  void remove(Request* request);
  // The listener's key of the connection's oldest request in flight whose id has that match key.
  std::optional<net::RequestKey> find(ConnectionID connection, const std::string& cancelled) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<ConnectionID, std::vector<Request*>> requests_;
};

// One request line from its dispatch on: answered once, by its worker or by the stop's cut, or
// not at all once its client cancelled it.
struct UnixSocketTransport::Request {
  Request(std::string_view line, ConnectionID connection, std::shared_ptr<InFlight> inFlight)
      : line(line), connection(connection), inFlight(std::move(inFlight)) {}
  ~Request() {
    if (idText) inFlight->remove(this);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string line;
  const ConnectionID connection;
  // Its id as the line writes it, read when a cancel comes (rarely); nothing for a line without
  // one, which cannot be cancelled.
  std::optional<std::string> idText;
  net::RequestKey key = 0;  // set by the dispatch, on the loop's thread, before it can run
  const std::shared_ptr<InFlight> inFlight;
};

void UnixSocketTransport::InFlight::add(Request* request) {
  std::lock_guard lock(mutex_);
  requests_[request->connection].push_back(request);
}

void UnixSocketTransport::InFlight::remove(Request* request) {
  std::lock_guard lock(mutex_);
  auto found = requests_.find(request->connection);
  if (found == requests_.end()) return;
  std::erase(found->second, request);
  if (found->second.empty()) requests_.erase(found);
}

std::optional<net::RequestKey> UnixSocketTransport::InFlight::find(ConnectionID connection,
                                                                   const std::string& cancelled) const {
  std::lock_guard lock(mutex_);
  auto found = requests_.find(connection);
  if (found == requests_.end()) return std::nullopt;
  for (const Request* request : found->second)
    if (platform::idMatchKey(*request->idText) == cancelled) return request->key;
  return std::nullopt;
}

UnixSocketTransport::UnixSocketTransport(std::shared_ptr<MCPServer> server, std::string socketPath,
                                         UnixSocketTransportLimits limits)
    : server_(std::move(server)),
      socketPath_(std::move(socketPath)),
      limits_(std::move(limits)),
      inFlight_(std::make_shared<InFlight>()) {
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

std::size_t UnixSocketTransport::currentHeldConnections() const {
  std::lock_guard lock(mutex_);
  return listener_ ? listener_->heldConnections() : 0;
}

UnixSocketTransport::ReadOutcome UnixSocketTransport::received(ConnectionID connection, std::string& buffer,
                                                               std::size_t freshBytes) {
  // Only new bytes can complete a line; a long unfinished line is not rescanned on every read.
  // A call without new bytes comes once a request finished while lines waited in the buffer.
  bool mayHoldLine =
      freshBytes == 0 || std::memchr(buffer.data() + buffer.size() - freshBytes, '\n', freshBytes) != nullptr;
  if (mayHoldLine) {
    if (freshBytes > 0) takeCancels(connection, buffer, freshBytes);
    std::string_view pending(buffer);
    std::size_t consumed = 0;
    bool shareFull = false;
    while (auto line = JSONRPCCodec::unframe(pending.substr(consumed))) {
      if (line->body.size() > limits_.maxLineBytes) {
        refuseOversizedLine(connection);
        return ReadOutcome::stopReading;
      }
      // A stopping transport runs nothing more, but no request it read goes unanswered: the
      // client hears at once that it must send it again, to the service that comes next. A
      // client that has gone can send nothing again: its lines run until the stop's bound.
      if (listener_->refuses(connection)) {
        refuseWhileStopping(connection, line->body);
        consumed += line->consumed;
        continue;
      }
      // With the connection's share in flight the line waits here for its turn, and those behind it.
      if (!dispatchLine(connection, line->body)) {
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
    // The buffer starts with whole lines still to answer; the listener reads on behind them, up to
    // its bound of input waiting, and calls again once one of the connection's requests finishes.
    if (shareFull) return ReadOutcome::keepReading;
  }
  // The unfinished line may still end in a carriage return that its line feed removes.
  if (buffer.size() > limits_.maxLineBytes + 1) {
    refuseOversizedLine(connection);
    return ReadOutcome::stopReading;
  }
  return ReadOutcome::keepReading;
}

// Every whole line is looked at once, when its last bytes arrive, and before any request of
// them starts: a cancel among them stops the request it names if it was dispatched already, and
// blanks it, and itself, where they wait in the buffer, so that neither is ever dispatched. Lines
// that wait for the connection's share are not looked at again on each call the finishing
// requests bring: those calls bring no new lines.
void UnixSocketTransport::takeCancels(ConnectionID connection, std::string& buffer, std::size_t freshBytes) {
  // The new whole lines start after the last line feed before the new bytes.
  std::size_t earlier = buffer.size() - freshBytes;
  const void* lastFeed = earlier > 0 ? ::memrchr(buffer.data(), '\n', earlier) : nullptr;
  std::size_t at = lastFeed ? static_cast<std::size_t>(static_cast<const char*>(lastFeed) - buffer.data()) + 1 : 0;
  auto blank = [&buffer](std::size_t from, std::size_t bytes) { std::memset(buffer.data() + from, '\n', bytes); };
  // Lines are placed by where their own bytes start: the region before a line holds the blank
  // lines the cancels already taken out leave behind, so a call behind its cancel would look to
  // come before it.
  std::string_view pending(buffer);
  auto startOf = [&pending](const JSONRPCCodec::Line& line) {
    return static_cast<std::size_t>(line.body.data() - pending.data());
  };
  std::unordered_map<std::string, std::size_t> lastCancelAt;  // by what it names
  std::size_t lastCancel = 0;
  while (auto line = JSONRPCCodec::unframe(pending.substr(at))) {
    if (auto named = platform::cancelledRequestKey(line->body)) {
      if (auto key = inFlight_->find(connection, *named)) listener_->cancel(connection, *key);
      lastCancelAt[*named] = lastCancel = startOf(*line);
      blank(at, line->consumed);
    }
    at += line->consumed;
  }
  if (lastCancelAt.empty()) return;
  // A request waiting in the buffer that a cancel after it names never runs.
  at = 0;
  while (auto line = JSONRPCCodec::unframe(pending.substr(at))) {
    std::size_t start = startOf(*line);
    if (start >= lastCancel) break;
    auto idText = JSONRPCCodec::peekIDText(line->body);
    auto named = idText ? platform::idMatchKey(*idText) : std::nullopt;
    if (named) {
      auto cancel = lastCancelAt.find(*named);
      if (cancel != lastCancelAt.end() && cancel->second > start) blank(at, line->consumed);
    }
    at += line->consumed;
  }
}

// One request per line, on the listener's workers: a slow call holds up nothing but its own
// reply. False when the connection has its share in flight.
bool UnixSocketTransport::dispatchLine(ConnectionID connection, std::string_view line) {
  auto request = std::make_shared<Request>(line, connection, inFlight_);
  if ((request->idText = JSONRPCCodec::peekIDText(line))) inFlight_->add(request.get());
  std::string kind = JSONRPCCodec::requestKind(line);
  auto effect = effectOf(line, kind);
  return listener_->dispatch(
      connection, [self = shared_from_this(), connection, request] { self->answer(connection, *request); },
      [request](bool stored) {
        auto reply = TransportReplies::cut(request->line, stored);
        return reply ? JSONRPCCodec::frame(*reply) : std::string();
      },
      std::move(kind), &request->key, effect, line.size());
}

// A client that hangs up takes no answer: what only reads need not run for it, a write still does.
// What a line does is what runs of it: the scan that names its kind reads the first plain "method"
// and "name" of its first bytes, where the decoder takes the last of a repeated key and reads
// escapes, so a line the scan takes for a read is decoded to be sure. A line that cannot be
// decoded is taken as one that may change something.
net::RequestEffect UnixSocketTransport::effectOf(std::string_view line, std::string_view kind) const {
  if (!server_->changesNothing(kind)) return net::RequestEffect::mayChange;
  try {
    if (server_->changesNothing(JSONRPCCodec::decodeRequest(line))) return net::RequestEffect::changesNothing;
  } catch (...) {
  }
  return net::RequestEffect::mayChange;
}

void UnixSocketTransport::refuseOversizedLine(ConnectionID connection) {
  std::string reply =
      JSONRPCCodec::frame(JSONRPCCodec::encodeResponse(JSONRPCCodec::parseErrorResponse("payload too large")));
  listener_->send(connection, reply, true);
}

void UnixSocketTransport::refuseWhileStopping(ConnectionID connection, std::string_view line) {
  std::optional<std::string> reply;
  try {
    reply = TransportReplies::notRunWhileStopping(line);
  } catch (...) {
    return;  // not even the error can be written
  }
  if (reply) listener_->send(connection, JSONRPCCodec::frame(*reply));
}

void UnixSocketTransport::answer(ConnectionID connection, Request& request) {
  const std::string& line = request.line;
  std::string reply;
  try {
    JSONRPCRequest decoded = JSONRPCCodec::decodeRequest(line);
    JSONRPCResponse response = server_->dispatch(decoded);
    if (decoded.isNotification) return;
    reply = JSONRPCCodec::encodeResponse(std::move(response));
  } catch (...) {
    try {
      reply = JSONRPCCodec::encodeResponse(JSONRPCCodec::failureResponse(std::current_exception()));
    } catch (...) {
      return;  // not even the error can be written
    }
  }
  // Answered already when the stop's bound came first; cancelled by its client, who expects
  // nothing.
  if (!net::StreamListener::claimAnswer()) return;
  // Once answered, nothing reads the line any more: it goes before the reply is sent.
  std::string().swap(request.line);
  // One send per reply: lines never interleave, whatever order the tasks finish in. The reply
  // is framed in place and handed over, not copied.
  reply.push_back('\n');
  listener_->sendOwned(connection, std::move(reply));
}

}  // namespace quorlin::mcp
