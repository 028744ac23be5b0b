#include "QuorlinAgent/mcp/HTTPTransport.h"

#include <cstring>
#include <limits>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {
namespace {

using platform::StreamListener;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kBearerPrefix = "Bearer ";

// Whether the head is all in: from then on the listener holds the body to its minimum rate
// rather than the head to its deadline, and no longer counts it among the connections to
// close first at the cap.
bool awaitingBody(std::string_view received) { return received.find(kHeadEnd) != std::string_view::npos; }

// One code point of valid UTF-8 starting at `at`, with its length.
std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
              (byte(3) & 0x3F),
          4};
}

// Tab and the Unicode space separators: the blanks trimmed off header values.
bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims blanks at both ends of valid UTF-8.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty()) {
    auto [c, length] = codePointAt(text, 0);
    if (!isBlank(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!isBlank(codePointAt(text, start).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string lowercased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// A header line splits at the first colon that ends a non-empty piece; colons in front of the
// name are dropped and everything after the split, colons included, is the value. A line
// without both pieces is no header.
void addHeader(std::string_view line, std::map<std::string, std::string>& headers) {
  std::size_t nameStart = line.find_first_not_of(':');
  if (nameStart == std::string_view::npos) return;
  std::size_t colon = line.find(':', nameStart);
  if (colon == std::string_view::npos || colon + 1 == line.size()) return;
  headers[lowercased(line.substr(nameStart, colon - nameStart))] = trimBlanks(line.substr(colon + 1));
}

struct Head {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
};

std::optional<Head> parseHead(std::string_view head) {
  if (!platform::isValidUTF8(head)) return std::nullopt;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // The request line cuts at every single blank; the pieces after the path are the version.
  std::size_t blank = requestLine.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view afterMethod = requestLine.substr(blank + 1);
  Head parsed{std::string(requestLine.substr(0, blank)), std::string(afterMethod.substr(0, afterMethod.find(' '))),
              {}};
  while (lineEnd != std::string_view::npos) {
    std::size_t lineStart = lineEnd + 2;
    lineEnd = head.find("\r\n", lineStart);
    addHeader(head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart),
              parsed.headers);
  }
  return parsed;
}

enum class LengthKind { usable, negative, overflowing };
struct ContentLength {
  LengthKind kind;
  std::uint64_t value;
};

// A decimal integer with an optional sign; text that is no such number counts as 0, as does
// a missing header. Negative and out-of-range lengths are told apart so they can be refused.
ContentLength readContentLength(const std::map<std::string, std::string>& headers) {
  auto found = headers.find("content-length");
  if (found == headers.end()) return {LengthKind::usable, 0};
  std::string_view text = found->second;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {LengthKind::usable, 0};
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  bool overflow = false;
  for (char digit : text) {
    auto d = static_cast<std::uint64_t>(digit - '0');
    if (value > (kMax - d) / 10) {
      overflow = true;
      break;
    }
    value = value * 10 + d;
  }
  if (negative && (overflow || value != 0)) return {LengthKind::negative, 0};
  if (overflow) return {LengthKind::overflowing, 0};
  return {LengthKind::usable, value};
}

}  // namespace

// ---- parsing ----

HTTPTransport::Inspection HTTPTransport::inspectRequest(std::string_view bytes, std::size_t maxHeadBytes,
                                                        std::size_t maxBodyBytes) {
  // A head within the limit ends inside the first maxHeadBytes + 4 bytes; when those are all
  // there without its end, no later byte can complete it.
  bool beyondHeadLimit = maxHeadBytes < bytes.size() && bytes.size() - maxHeadBytes >= kHeadEnd.size();
  std::size_t searchLength = beyondHeadLimit ? maxHeadBytes + kHeadEnd.size() : bytes.size();
  std::size_t headEnd = bytes.substr(0, searchLength).find(kHeadEnd);
  if (headEnd == std::string_view::npos)
    return {beyondHeadLimit ? RequestStatus::headTooLarge : RequestStatus::incomplete, std::nullopt};

  auto head = parseHead(bytes.substr(0, headEnd));
  if (!head) return {RequestStatus::incomplete, std::nullopt};

  ContentLength length = readContentLength(head->headers);
  std::size_t bodyStart = headEnd + kHeadEnd.size();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (length.kind != LengthKind::usable || length.value > kMax - bodyStart)
    return {RequestStatus::badContentLength, std::nullopt};
  if (length.value > maxBodyBytes) return {RequestStatus::bodyTooLarge, std::nullopt};
  if (bytes.size() - bodyStart < length.value) return {RequestStatus::incomplete, std::nullopt};

  HTTPRequest request{std::move(head->method), std::move(head->path), std::move(head->headers),
                      std::string(bytes.substr(bodyStart, static_cast<std::size_t>(length.value)))};
  return {RequestStatus::complete, std::move(request)};
}

std::optional<HTTPRequest> HTTPTransport::parseRequest(std::string_view bytes) {
  constexpr auto kUnlimited = std::numeric_limits<std::size_t>::max();
  return inspectRequest(bytes, kUnlimited, kUnlimited).request;
}

// ---- writing ----

std::string_view HTTPTransport::reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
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
  out += "Content-Type: ";
  out += contentType;
  out += "\r\n";
  appendTrailer(out, body);
  return out;
}

std::string HTTPTransport::renderResponseBytes(const RenderHTTPResponse& response) {
  std::string_view body = response.status == 204 ? std::string_view() : std::string_view(response.body);
  std::string out;
  out.reserve(256 + body.size());
  appendStatusLine(out, response.status);
  for (const auto& [name, value] : response.headers) {  // std::map: ascending by name
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  appendTrailer(out, body);
  return out;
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

  platform::StreamListener::Options options;
  options.queueLabel = "mcp.http";
  options.maxConnections = limits_.maxConnections;
  options.idleTimeout = limits_.requestIdleTimeout;
  options.headTimeout = limits_.headTimeout;
  options.minimumBodyRate = limits_.minimumBodyRate;
  // The loop holds the transport weakly: once the bring-up lets go, pending reads end.
  auto listener = std::make_unique<platform::StreamListener>(
      options, [weakSelf](ConnectionID connection, std::string& buffer, std::size_t) {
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

void HTTPTransport::stop() {
  platform::StreamListener* listener;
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

HTTPTransport::ReadOutcome HTTPTransport::received(ConnectionID connection, std::string& buffer) {
  Inspection inspection = inspectRequest(buffer, limits_.maxHeadBytes, limits_.maxBodyBytes);
  switch (inspection.status) {
    case RequestStatus::incomplete:
      // A head that can never make a request would otherwise let the buffer grow without end.
      if (buffer.size() - std::min(buffer.size(), limits_.maxHeadBytes + kHeadEnd.size()) <= limits_.maxBodyBytes)
        return awaitingBody(buffer) ? ReadOutcome::readBody : ReadOutcome::keepReading;
      [[fallthrough]];
    case RequestStatus::headTooLarge:
    case RequestStatus::bodyTooLarge:
      writeResponse(connection, 413, "payload too large", "text/plain");
      return ReadOutcome::stopReading;
    case RequestStatus::badContentLength:
      writeResponse(connection, 400, "bad request", "text/plain");
      return ReadOutcome::stopReading;
    case RequestStatus::complete:
      break;
  }
  // Request work never runs on the loop; the task keeps the transport alive until it ends.
  listener_->dispatch(connection, [self = shared_from_this(), connection, request = std::move(*inspection.request)] {
    self->route(connection, request);
  });
  return ReadOutcome::stopReading;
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
    writeRenderResponse(connection, response);
    return;
  }
  if (request.method == "POST" && request.path == "/rpc") {
    answerRPC(connection, request);
    return;
  }
  writeResponse(connection, 404, "not found", "text/plain");
}

bool HTTPTransport::bearerAccepted(const HTTPRequest& request) const {
  auto found = request.headers.find("authorization");
  if (found == request.headers.end() || !found->second.starts_with(kBearerPrefix) || !verifyBearer_) return false;
  try {
    return verifyBearer_(std::string_view(found->second).substr(kBearerPrefix.size()));
  } catch (...) {
    return false;  // a secret that cannot be read admits nobody
  }
}

void HTTPTransport::answerRPC(ConnectionID connection, const HTTPRequest& request) {
  if (!bearerAccepted(request)) {
    writeResponse(connection, 401, "unauthorized", "text/plain");
    return;
  }
  if (!server_) {
    writeResponse(connection, 503, "mcp access disabled", "text/plain");
    return;
  }
  std::string body;
  try {
    body = JSONRPCCodec::encodeResponse(server_->dispatch(JSONRPCCodec::decodeRequest(request.body)));
  } catch (...) {
    std::string description = platform::describe(std::current_exception());
    try {
      body = JSONRPCCodec::encodeResponse(JSONRPCCodec::parseErrorResponse(std::move(description)));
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

void HTTPTransport::writeRenderResponse(ConnectionID connection, const RenderHTTPResponse& response) {
  listener_->send(connection, renderResponseBytes(response), true);
}

}  // namespace quorlin::mcp
