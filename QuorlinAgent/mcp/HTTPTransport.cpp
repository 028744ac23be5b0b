#include "QuorlinAgent/mcp/HTTPTransport.h"

#include <cstring>
#include <limits>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::mcp {
namespace {

using net::StreamListener;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kBearerPrefix = "bearer ";  // compared without regard to case
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kRPCPath = "/rpc";
constexpr std::string_view kTextPlain = "text/plain";

// A header line splits at the first colon that ends a non-empty piece; colons in front of the
// name are dropped and everything after the split, colons included, is the value. A line
// without both pieces is no header. Returns the name, in lower case, of a line that has one.
std::optional<std::string> addHeader(std::string_view line, std::map<std::string, std::string>& headers) {
  std::size_t nameStart = line.find_first_not_of(':');
  if (nameStart == std::string_view::npos) return std::nullopt;
  std::size_t colon = line.find(':', nameStart);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name = platform::asciiLowercased(line.substr(nameStart, colon - nameStart));
  if (colon + 1 < line.size()) headers[name] = platform::trimmedBlanks(line.substr(colon + 1));
  return name;
}

struct Head {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  // Framing headers are counted line by line: the map keeps only the last of each name, and a
  // second Content-Length, even one without a value, makes the body's end ambiguous.
  int contentLengthLines = 0;
  bool transferEncoded = false;
};

// The request line cuts at every single blank; it needs a method and a path.
bool requestLineUsable(std::string_view requestLine) { return requestLine.find(' ') != std::string_view::npos; }

std::optional<Head> parseHead(std::string_view head) {
  if (!platform::isValidUTF8(head)) return std::nullopt;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  if (!requestLineUsable(requestLine)) return std::nullopt;
  // The pieces after the path are the version.
  std::size_t blank = requestLine.find(' ');
  std::string_view afterMethod = requestLine.substr(blank + 1);
  Head parsed{std::string(requestLine.substr(0, blank)), std::string(afterMethod.substr(0, afterMethod.find(' '))), {}};
  while (lineEnd != std::string_view::npos) {
    std::size_t lineStart = lineEnd + 2;
    lineEnd = head.find("\r\n", lineStart);
    auto name = addHeader(
        head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart),
        parsed.headers);
    if (name == "content-length") ++parsed.contentLengthLines;
    if (name == "transfer-encoding") parsed.transferEncoded = true;
  }
  return parsed;
}

// Whether the complete lines of a head still arriving can begin a request: they are UTF-8 and
// the first has a method and a path. A head that fails here fails whole too, so it is refused
// at once instead of being waited for.
bool headSoFarUsable(std::string_view bytes) {
  std::size_t lastLineEnd = bytes.rfind("\r\n");
  if (lastLineEnd == std::string_view::npos) return true;
  std::string_view lines = bytes.substr(0, lastLineEnd);
  return platform::isValidUTF8(lines) && requestLineUsable(lines.substr(0, lines.find("\r\n")));
}

// The body length: 0 without the header, else one decimal integer with an optional sign.
// Nothing for a length that is repeated, empty, not such a number, negative or beyond 63 bits.
std::optional<std::uint64_t> readContentLength(const Head& head) {
  if (head.contentLengthLines == 0) return 0;
  if (head.contentLengthLines > 1) return std::nullopt;
  auto found = head.headers.find("content-length");
  if (found == head.headers.end()) return std::nullopt;  // the line had no value
  std::string_view text = found->second;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (char digit : text) {
    auto d = static_cast<std::uint64_t>(digit - '0');
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

// ---- parsing ----

HTTPTransport::Inspection HTTPTransport::inspectRequest(std::string_view bytes, std::size_t maxHeadBytes,
                                                        std::size_t maxBodyBytes) {
  // A head within the limit ends inside the first maxHeadBytes + 4 bytes; when those are all
  // there without its end, no later byte can complete it.
  bool beyondHeadLimit = maxHeadBytes < bytes.size() && bytes.size() - maxHeadBytes >= kHeadEnd.size();
  std::string_view searched = bytes.substr(0, beyondHeadLimit ? maxHeadBytes + kHeadEnd.size() : bytes.size());
  std::size_t headEnd = searched.find(kHeadEnd);
  if (headEnd == std::string_view::npos) {
    if (!headSoFarUsable(searched)) return {RequestStatus::badHead};
    return {beyondHeadLimit ? RequestStatus::headTooLarge : RequestStatus::incomplete};
  }

  auto head = parseHead(bytes.substr(0, headEnd));
  if (!head) return {RequestStatus::badHead};
  // Chunked and other transfer codings are not decoded; reading such a body as empty would
  // answer a request that was never seen whole.
  if (head->transferEncoded) return {RequestStatus::transferEncoding};

  auto length = readContentLength(*head);
  std::size_t bodyStart = headEnd + kHeadEnd.size();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!length || *length > kMax - bodyStart) return {RequestStatus::badContentLength};
  if (*length > maxBodyBytes) return {RequestStatus::bodyTooLarge};

  Inspection inspection{RequestStatus::incomplete,
                        HTTPRequest{std::move(head->method), std::move(head->path), std::move(head->headers), {}},
                        bodyStart};
  if (bytes.size() - bodyStart < *length) return inspection;
  inspection.status = RequestStatus::complete;
  inspection.request->body = std::string(bytes.substr(bodyStart, static_cast<std::size_t>(*length)));
  return inspection;
}

std::optional<HTTPRequest> HTTPTransport::parseRequest(std::string_view bytes) {
  constexpr auto kUnlimited = std::numeric_limits<std::size_t>::max();
  Inspection inspection = inspectRequest(bytes, kUnlimited, kUnlimited);
  if (inspection.status != RequestStatus::complete) return std::nullopt;
  return std::move(inspection.request);
}

// ---- writing ----

std::string_view HTTPTransport::reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += HTTPTransport::reasonPhrase(status);
  out += "\r\n";
}

void appendTrailer(std::string& out, std::string_view body) {
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
}

}  // namespace

std::string HTTPTransport::responseBytes(int status, std::string_view body, std::string_view contentType) {
  std::string out;
  out.reserve(128 + body.size());
  appendStatusLine(out, status);
  if (status == 401) out += "WWW-Authenticate: Bearer\r\n";
  out += "Content-Type: ";
  out += contentType;
  out += "\r\n";
  appendTrailer(out, body);
  return out;
}

namespace {

// A render reply's head, through the blank line, for a body of `bodySize` bytes.
std::string renderResponseHead(const RenderHTTPResponse& response, std::size_t bodySize) {
  std::string out;
  appendStatusLine(out, response.status);
  for (const auto& [name, value] : response.headers) {  // std::map: ascending by name
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(bodySize);
  out += "\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace

std::string HTTPTransport::renderResponseBytes(const RenderHTTPResponse& response) {
  std::string_view body = response.status == 204 ? std::string_view() : std::string_view(response.body);
  return renderResponseHead(response, body.size()) + std::string(body);
}

// ---- the transport ----

HTTPTransport::HTTPTransport(std::shared_ptr<MCPServer> server, VerifyBearer verifyBearer, std::uint16_t port,
                             HTTPTransportLimits limits)
    : server_(std::move(server)), verifyBearer_(std::move(verifyBearer)), port_(port), limits_(limits) {}

HTTPTransport::~HTTPTransport() { stop(); }

void HTTPTransport::start() {
  std::lock_guard lock(mutex_);
  if (listener_) throw platform::Error("POSIX", EISCONN, "HTTP transport already started");
  std::weak_ptr<HTTPTransport> weakSelf = weak_from_this();
  if (weakSelf.expired()) throw platform::Error("POSIX", EINVAL, "HTTP transport not owned by a shared pointer");

  net::StreamListener::Options options;
  options.queueLabel = "mcp.http";
  options.maxConnections = limits_.maxConnections;
  options.idleTimeout = limits_.requestIdleTimeout;
  options.headTimeout = limits_.headTimeout;
  options.minimumBodyRate = limits_.minimumBodyRate;
  // The loop holds the transport weakly: once the bring-up lets go, pending reads end.
  auto listener = std::make_unique<net::StreamListener>(
      options, [weakSelf](ConnectionID connection, std::string& buffer, std::size_t freshBytes) {
        auto self = weakSelf.lock();
        return self ? self->received(connection, buffer, freshBytes) : ReadOutcome::close;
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

void HTTPTransport::stop() {
  net::StreamListener* listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_.get();
  }
  if (listener) listener->stop();
}

long HTTPTransport::currentActiveConnections() const {
  std::lock_guard lock(mutex_);
  return listener_ ? listener_->activeConnections() : 0;
}

std::uint16_t HTTPTransport::localPort() const {
  std::lock_guard lock(mutex_);
  return listener_ ? listener_->localPort() : port_;
}

void HTTPTransport::setRenderRoutes(std::shared_ptr<RenderRouteHandler> routes) {
  std::lock_guard lock(mutex_);
  renderRoutes_ = std::move(routes);
}

std::shared_ptr<RenderRouteHandler> HTTPTransport::renderRoutes() const {
  std::lock_guard lock(mutex_);
  return renderRoutes_;
}

HTTPTransport::ReadOutcome HTTPTransport::received(ConnectionID connection, std::string& buffer,
                                                   std::size_t freshBytes) {
  Inspection inspection = inspectRequest(buffer, limits_.maxHeadBytes, limits_.maxBodyBytes);
  switch (inspection.status) {
    case RequestStatus::incomplete:
      if (inspection.headBytes == 0) return ReadOutcome::keepReading;
      break;
    case RequestStatus::complete:
      break;
    case RequestStatus::headTooLarge:
    case RequestStatus::bodyTooLarge:
      writeResponse(connection, 413, "payload too large", kTextPlain);
      return ReadOutcome::stopReading;
    case RequestStatus::badHead:
      writeResponse(connection, 400, "bad request", kTextPlain);
      return ReadOutcome::stopReading;
    case RequestStatus::badContentLength:
      writeResponse(connection, 400, "bad content-length", kTextPlain);
      return ReadOutcome::stopReading;
    case RequestStatus::transferEncoding:
      writeResponse(connection, 501, "transfer-encoding not supported", kTextPlain);
      return ReadOutcome::stopReading;
  }

  // The head is judged once, on the read that completed it; later reads only bring body bytes.
  bool headIsNew = buffer.size() - freshBytes < inspection.headBytes;
  bool complete = inspection.status == RequestStatus::complete;
  if (headIsNew) {
    if (auto refusal = refusalOfHead(*inspection.request)) {
      writeResponse(connection, refusal->status, refusal->body, refusal->contentType);
      return ReadOutcome::stopReading;
    }
    // A client that waits for leave to send its body gets it only now that nothing in the
    // head stands in the way.
    if (!complete && expectsContinue(*inspection.request)) listener_->send(connection, kContinue);
  }
  // From the whole head on, the listener holds the body to its minimum rate rather than the head
  // to its deadline, and no longer counts it among the connections to close first at the cap.
  if (!complete) return ReadOutcome::readBody;

  // Request work never runs on the loop; the task keeps the transport alive until it ends.
  listener_->dispatch(connection, [self = shared_from_this(), connection, request = std::move(*inspection.request)] {
    self->route(connection, request);
  });
  return ReadOutcome::stopReading;
}

// The routing decided from the head alone: a reply that needs no body, or nothing when the
// request goes on to have its body read. Render routes check their own requests.
std::optional<HTTPTransport::Reply> HTTPTransport::refusalOfHead(const HTTPRequest& head) const {
  if (auto routes = renderRoutes(); routes && RenderRouteHandler::matches(head.path)) return std::nullopt;
  if (head.path != kRPCPath) return Reply{404, "not found", kTextPlain};
  // Browsers send Origin and other clients do not: a web page must not reach the tools, even
  // with a bearer it got hold of.
  if (head.headers.contains("origin")) return Reply{403, "forbidden", kTextPlain};
  if (head.method != "POST") return Reply{404, "not found", kTextPlain};
  if (!bearerAccepted(head)) return Reply{401, "unauthorized", kTextPlain};
  if (!server_) return Reply{503, "mcp access disabled", kTextPlain};
  return std::nullopt;
}

void HTTPTransport::route(ConnectionID connection, const HTTPRequest& request) {
  if (auto routes = renderRoutes(); routes && RenderRouteHandler::matches(request.path)) {
    RenderHTTPResponse response;
    try {
      response = routes->handle(request.method, request.path, request.headers, request.body);
    } catch (...) {
      // The render routes promise not to fail; if they do, the client sees the connection end.
      listener_->send(connection, {}, true);
      return;
    }
    writeRenderResponse(connection, std::move(response));
    return;
  }
  // Only a "POST /rpc" whose head passed refusalOfHead gets here.
  answerRPC(connection, request);
}

std::optional<std::string_view> HTTPTransport::presentedBearer(const HTTPRequest& head) {
  auto found = head.headers.find("authorization");
  if (found == head.headers.end()) return std::nullopt;
  std::string_view value = found->second;
  // A shorter value has a shorter prefix, which is never equal.
  if (!platform::equalsIgnoringASCIICase(value.substr(0, kBearerPrefix.size()), kBearerPrefix)) return std::nullopt;
  return value.substr(kBearerPrefix.size());
}

bool HTTPTransport::expectsContinue(const HTTPRequest& head) {
  auto found = head.headers.find("expect");
  return found != head.headers.end() && platform::equalsIgnoringASCIICase(found->second, "100-continue");
}

bool HTTPTransport::bearerAccepted(const HTTPRequest& request) const {
  auto token = presentedBearer(request);
  if (!token || !verifyBearer_) return false;
  try {
    return verifyBearer_(*token);
  } catch (...) {
    return false;  // a secret that cannot be read admits nobody
  }
}

void HTTPTransport::answerRPC(ConnectionID connection, const HTTPRequest& request) {
  std::string body;
  try {
    body = JSONRPCCodec::encodeResponse(server_->dispatch(JSONRPCCodec::decodeRequest(request.body)));
  } catch (...) {
    try {
      body = JSONRPCCodec::encodeResponse(JSONRPCCodec::failureResponse(std::current_exception()));
    } catch (...) {
      body.clear();
    }
    writeResponse(connection, 400, body, "application/json");
    return;
  }
  writeResponse(connection, 200, body, "application/json");
}

void HTTPTransport::writeResponse(ConnectionID connection, int status, std::string_view body,
                                  std::string_view contentType) {
  listener_->send(connection, responseBytes(status, body, contentType), true);
}

void HTTPTransport::writeRenderResponse(ConnectionID connection, RenderHTTPResponse&& response) {
  // The body (a clip may be hundreds of megabytes) is handed over, not copied behind its head.
  std::string body = response.status == 204 ? std::string() : std::move(response.body);
  listener_->send(connection, renderResponseHead(response, body.size()));
  listener_->sendOwned(connection, std::move(body), true);
}

}  // namespace quorlin::mcp
