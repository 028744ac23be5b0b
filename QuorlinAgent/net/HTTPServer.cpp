#include "QuorlinAgent/net/HTTPServer.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "QuorlinAgent/net/HTTPRequestParser.h"
#include "QuorlinAgent/net/HTTPServerTexts.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::net {
namespace {

using Status = HTTPRequestParser::Status;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A body this large goes out behind its head rather than copied into one string with it.
constexpr std::size_t kSeparateBodyBytes = 1024 * 1024;

HTTPResponse plain(int status, std::string_view body) {
  return HTTPResponse::text(status, body, HTTPServerTexts::textPlain);
}

// A page of any site can reach 127.0.0.1 through a name of its own that it re-resolves there;
// the browser then counts the replies as that site's own, and sends that name as Host. Only
// 127.0.0.1 or localhost (in any case) with the listener's port is this listener; a request
// without Host comes from no browser.
bool hostNamesListener(const HTTPRequest& head, std::uint16_t port) {
  auto found = head.headers.find("host");
  if (found == head.headers.end()) return true;
  std::string suffix = ":" + std::to_string(port);
  std::string_view host = found->second;
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || platform::equalsIgnoringASCIICase(host, "localhost");
}

}  // namespace

bool HTTPMount::matches(std::string_view target) const {
  if (target == path) return true;
  return subtree && target.size() > path.size() && target.starts_with(path) && target[path.size()] == '/';
}

std::optional<std::size_t> bodyToGiveWay(const std::vector<ArrivingBody>& bodies, ListenerClock::time_point now,
                                         std::chrono::milliseconds grace) {
  std::optional<std::size_t> chosen;
  // Compared as a rate, bytes over nanoseconds since the head, without dividing: a / ta < b / tb
  // as a * tb < b * ta, in 128 bits, which no body size and no time overflows.
  auto slower = [&](const ArrivingBody& a, const ArrivingBody& b) {
    auto progress = [](std::uint64_t bytes, ListenerClock::duration elapsed) {
      return static_cast<unsigned __int128>(bytes) * static_cast<std::uint64_t>(elapsed.count());
    };
    auto ofA = progress(a.bytes, now - b.since);
    auto ofB = progress(b.bytes, now - a.since);
    return ofA < ofB || (ofA == ofB && a.since < b.since);
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (now - bodies[i].since < grace) continue;
    if (!chosen || slower(bodies[i], bodies[*chosen])) chosen = i;
  }
  return chosen;
}

HTTPServer::HTTPServer(std::uint16_t port, HTTPServerLimits limits) : port_(port), limits_(limits) {}

HTTPServer::~HTTPServer() { stop(); }

void HTTPServer::mount(HTTPMount mount) {
  std::lock_guard lock(mutex_);
  if (listener_) throw platform::Error(platform::kPosixErrorDomain, EISCONN, "HTTP server already started");
  mounts_.push_back(std::move(mount));
  mountConnections_.emplace_back();
}

void HTTPServer::replaceRoute(std::string_view path, std::shared_ptr<HTTPRoute> route) {
  std::lock_guard lock(mutex_);
  for (auto& mount : mounts_) {
    if (mount.path != path) continue;
    mount.route = std::move(route);
    return;
  }
  throw platform::Error(platform::kPosixErrorDomain, ENOENT, "no HTTP route mounted at " + std::string(path));
}

std::shared_ptr<HTTPRoute> HTTPServer::routeOf(std::size_t mount) const {
  std::lock_guard lock(mutex_);
  return mounts_[mount].route;
}

void HTTPServer::start() {
  std::lock_guard lock(mutex_);
  if (stopped_) throw platform::Error(platform::kPosixErrorDomain, ESHUTDOWN, "HTTP server stopped");
  if (listener_) throw platform::Error(platform::kPosixErrorDomain, EISCONN, "HTTP server already started");
  std::weak_ptr<HTTPServer> weakSelf = weak_from_this();
  if (weakSelf.expired())
    throw platform::Error(platform::kPosixErrorDomain, EINVAL, "HTTP server not owned by a shared pointer");

  StreamListener::Options options;
  options.queueLabel = "mcp.http";
  options.maxConnections = limits_.maxConnections;
  options.idleTimeout = limits_.requestIdleTimeout;
  options.headTimeout = limits_.headTimeout;
  options.headTimeoutAtCap = limits_.headTimeoutAtCap;
  options.minimumBodyRate = limits_.minimumBodyRate;
  options.requests = limits_.requests;
  options.peerLeavingCancels = true;
  options.ended = [weakSelf](ConnectionID connection) {
    if (auto self = weakSelf.lock()) self->ended(connection);
  };
  // The loop holds the server weakly: once its owner lets go, pending reads end.
  auto listener =
      std::make_unique<StreamListener>(options, [weakSelf](ConnectionID connection, std::string& buffer, std::size_t) {
        auto self = weakSelf.lock();
        return self ? self->received(connection, buffer) : ReadOutcome::close;
      });
  // Set before the loop starts: the loop's first callbacks already reply through it.
  listener_ = std::move(listener);
  try {
    listener_->startTCP(port_);
  } catch (...) {
    listener_.reset();
    throw;
  }
}

void HTTPServer::stop() {
  StreamListener* listener;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    listener = listener_.get();
  }
  if (listener) listener->stop();
}

bool HTTPServer::listening() const {
  std::lock_guard lock(mutex_);
  return listener_ && !stopped_;
}

long HTTPServer::currentActiveConnections() const {
  std::lock_guard lock(mutex_);
  return listener_ ? listener_->activeConnections() : 0;
}

std::uint16_t HTTPServer::localPort() const {
  std::lock_guard lock(mutex_);
  return listener_ ? listener_->localPort() : port_;
}

const HTTPMount* HTTPServer::mountFor(std::string_view target, std::size_t& index) const {
  for (index = 0; index < mounts_.size(); ++index)
    if (mounts_[index].matches(target)) return &mounts_[index];
  return nullptr;
}

HTTPServer::ReadOutcome HTTPServer::received(ConnectionID connection, std::string& buffer) {
  auto found = exchanges_.find(connection);
  if (found == exchanges_.end()) return receivedHead(connection, buffer);
  return answerWhenWhole(connection, found->second, buffer);
}

// The head is judged once, on the read that completed it; later reads only bring body bytes.
HTTPServer::ReadOutcome HTTPServer::receivedHead(ConnectionID connection, std::string& buffer) {
  auto inspection = HTTPRequestParser::inspect(buffer, limits_.maxHeadBytes, std::numeric_limits<std::size_t>::max());
  std::optional<HTTPResponse> refusal;
  switch (inspection.status) {
    case Status::incomplete:
      if (inspection.headBytes == 0) return ReadOutcome::keepReading;
      break;
    case Status::complete:
      break;
    case Status::headTooLarge:
    case Status::bodyTooLarge:
      refusal = plain(413, HTTPServerTexts::payloadTooLarge);
      break;
    case Status::badHead:
      refusal = plain(400, HTTPServerTexts::badRequest);
      break;
    case Status::badContentLength:
      refusal = plain(400, HTTPServerTexts::badContentLength);
      break;
    case Status::transferEncoding:
      refusal = plain(501, HTTPServerTexts::transferEncodingNotSupported);
      break;
  }
  std::size_t index = 0;
  std::shared_ptr<HTTPRoute> route;
  if (!refusal) refusal = refusalOfHead(*inspection.request, inspection.contentLength, index, route);
  bool whole = !refusal && buffer.size() - inspection.headBytes >= inspection.contentLength;
  if (!refusal && !takeMount(connection, index, whole))
    refusal = route->refusal(HTTPRefusal::busy, *inspection.request);
  if (refusal) {
    write(connection, std::move(*refusal));
    return ReadOutcome::stopReading;
  }

  HTTPRequest& head = *inspection.request;
  head.body.clear();
  Exchange exchange{index,
                    std::move(route),
                    inspection.headBytes,
                    inspection.contentLength,
                    std::move(head),
                    {ListenerClock::now(), buffer.size() - inspection.headBytes}};
  // A client that waits for leave to send its body gets it only now that nothing in the head
  // stands in the way.
  if (!whole && HTTPRequestParser::expectsContinue(exchange.head)) listener_->send(connection, kContinue);
  if (whole) return answerWhenWhole(connection, exchange, buffer);
  if (mounts_[index].bodyTimeout) listener_->limitBody(connection, *mounts_[index].bodyTimeout);
  exchanges_.emplace(connection, std::move(exchange));
  // From the whole head on, the listener holds the body to its minimum rate rather than the head
  // to its deadline, and no longer counts it among the connections to close first at the cap.
  return ReadOutcome::readBody;
}

// Counts the connection against its mount, among those whose body is to come or those that came
// whole; false when the mount has all of that kind already.
bool HTTPServer::takeMount(ConnectionID connection, std::size_t index, bool whole) {
  const HTTPMount& mount = mounts_[index];
  std::size_t& taken = whole ? mountConnections_[index].whole : mountConnections_[index].reading;
  if (taken >= (whole ? mount.maxWholeConnections : mount.maxConnections) && (whole || !makeRoomForBody(index)))
    return false;
  ++taken;
  holdingMount_.emplace(connection, Holding{index, whole});
  return true;
}

// At the mount's cap of bodies still to come, the one bodyToGiveWay picks is answered busy and its
// place given to the new request. True when it made room.
bool HTTPServer::makeRoomForBody(std::size_t index) {
  const HTTPMount& mount = mounts_[index];
  if (!mount.bodyTimeoutAtCap) return false;
  std::vector<ConnectionID> connections;
  std::vector<ArrivingBody> bodies;
  for (const auto& [connection, exchange] : exchanges_) {
    if (exchange.mount != index) continue;
    connections.push_back(connection);
    bodies.push_back(exchange.body);
  }
  auto chosen = bodyToGiveWay(bodies, ListenerClock::now(), *mount.bodyTimeoutAtCap);
  if (!chosen) return false;
  ConnectionID evictee = connections[*chosen];
  auto found = exchanges_.find(evictee);
  HTTPResponse refusal = found->second.route->refusal(HTTPRefusal::busy, found->second.head);
  exchanges_.erase(found);
  releaseMount(evictee);
  write(evictee, std::move(refusal));
  return true;
}

void HTTPServer::releaseMount(ConnectionID connection) {
  auto holding = holdingMount_.find(connection);
  if (holding == holdingMount_.end()) return;
  MountLoad& load = mountConnections_[holding->second.mount];
  --(holding->second.whole ? load.whole : load.reading);
  holdingMount_.erase(holding);
}

// What a whole, well-framed head is refused for, in this order: its Host is not this listener,
// no route serves its target, the route refuses it, or its body is over the route's cap. Sets
// `index` to the route's mount and `route` to its route now.
std::optional<HTTPResponse> HTTPServer::refusalOfHead(const HTTPRequest& head, std::uint64_t contentLength,
                                                      std::size_t& index, std::shared_ptr<HTTPRoute>& route) const {
  const HTTPMount* mount = mountFor(head.path, index);
  if (mount) route = routeOf(index);
  if (!hostNamesListener(head, listener_->localPort()))
    return mount ? route->refusal(HTTPRefusal::hostNotAllowed, head) : plain(403, HTTPServerTexts::forbidden);
  if (!mount) return plain(404, HTTPServerTexts::notFound);
  if (auto refusal = route->refusalOfHead(head)) return refusal;
  if (contentLength > mount->maxBodyBytes) return route->refusal(HTTPRefusal::bodyTooLarge, head);
  return std::nullopt;
}

HTTPServer::ReadOutcome HTTPServer::answerWhenWhole(ConnectionID connection, Exchange& exchange, std::string& buffer) {
  if (buffer.size() - exchange.headBytes < exchange.contentLength) {
    exchange.body.bytes = buffer.size() - exchange.headBytes;
    return ReadOutcome::readBody;
  }
  HTTPRequest request = std::move(exchange.head);
  std::shared_ptr<HTTPRoute> route = std::move(exchange.route);
  // The body is the buffer itself, cut to size: a body of many megabytes is never copied.
  buffer.erase(0, exchange.headBytes);
  buffer.resize(static_cast<std::size_t>(exchange.contentLength));
  request.body = std::move(buffer);
  buffer.clear();
  exchanges_.erase(connection);
  // Request work never runs on the loop; the task keeps the server alive until it ends. It is
  // answered once: by its route, or by the stop that cuts it.
  std::string kind = route->replyKind(request);
  std::size_t bytes = request.body.size();
  auto answering = std::make_shared<Answering>(std::move(route), std::move(request));
  listener_->dispatch(
      connection, [self = shared_from_this(), connection, answering] { self->answer(connection, *answering); },
      [answering](bool stored) { return cutAnswer(*answering, stored); }, std::move(kind), nullptr,
      RequestEffect::mayChange, bytes);
  return ReadOutcome::stopReading;
}

void HTTPServer::answer(ConnectionID connection, Answering& exchange) {
  HTTPResponse response;
  try {
    response = exchange.route->answer(exchange.request);
  } catch (...) {
    // A route that cannot answer leaves the client the end of its connection.
    if (StreamListener::claimAnswer()) listener_->send(connection, {}, true);
    return;
  }
  if (!StreamListener::claimAnswer()) return;
  write(connection, std::move(response));
}

std::string HTTPServer::cutAnswer(const Answering& exchange, bool stored) {
  auto response = exchange.route->cutAnswer(exchange.request, stored);
  if (!response || response->file) return {};
  return response->headBytes() + response->body;
}

void HTTPServer::write(ConnectionID connection, HTTPResponse&& response) {
  std::string head = response.headBytes();
  if (response.file && response.status != 204) {
    listener_->sendFile(connection, std::move(head), std::move(response.file->file), response.file->length);
    return;
  }
  std::string body = response.status == 204 ? std::string() : std::move(response.body);
  if (body.size() < kSeparateBodyBytes) {
    listener_->sendOwned(connection, head + body, true);
    return;
  }
  // A clip of hundreds of megabytes is handed over, not copied behind its head.
  listener_->send(connection, head);
  listener_->sendOwned(connection, std::move(body), true);
}

void HTTPServer::ended(ConnectionID connection) {
  exchanges_.erase(connection);
  releaseMount(connection);
}

}  // namespace quorlin::net
