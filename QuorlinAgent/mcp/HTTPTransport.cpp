/*
 * Serves JSON-RPC posted to the agent's route. refusalOfHead screens each request from its head
 * alone, taking the token through presentedBearer and the injected verifier, whose throw counts as
 * a refusal. answer decodes the body, dispatches it and encodes the reply; it dereferences
 * server_, so it relies on refusalOfHead's 503 for a null server. replyKind and cutAnswer read the
 * body without dispatching it.
 */
#include "QuorlinAgent/mcp/HTTPTransport.h"

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/mcp/TransportReplies.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::mcp {
namespace {

constexpr std::string_view kBearerPrefix = "bearer ";  // compared without regard to case
constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kJSON = "application/json";

net::HTTPResponse plain(int status, std::string_view body) { return net::HTTPResponse::text(status, body, kTextPlain); }

}  // namespace

HTTPTransport::HTTPTransport(std::shared_ptr<MCPServer> server, VerifyBearer verifyBearer)
    : server_(std::move(server)), verifyBearer_(std::move(verifyBearer)) {}

std::optional<net::HTTPResponse> HTTPTransport::refusalOfHead(const net::HTTPRequest& head) const {
  // Browsers send Origin and other clients do not: a web page must not reach the tools, even
  // with a bearer it got hold of.
  if (head.headers.contains("origin")) return plain(403, "forbidden");
  // Origin is checked before the method and the bearer, so a browser gets 403 whatever else it
  // sends.
  if (head.method != "POST") return plain(404, "not found");
  if (!bearerAccepted(head)) {
    auto refusal = plain(401, "unauthorized");
    // The 401 carries "WWW-Authenticate: Bearer", naming the scheme the client must present.
    refusal.headers.insert(refusal.headers.begin(), {"WWW-Authenticate", "Bearer"});
    return refusal;
  }
  // This is checked after the bearer, so only an authenticated client learns that access is
  // disabled.
  if (!server_) return plain(503, "mcp access disabled");
  return std::nullopt;
}

std::optional<std::string_view> HTTPTransport::presentedBearer(const net::HTTPRequest& head) {
  auto found = head.headers.find("authorization");
  if (found == head.headers.end()) return std::nullopt;
  std::string_view value = found->second;
  // A shorter value has a shorter prefix, which is never equal.
  if (!platform::equalsIgnoringASCIICase(value.substr(0, kBearerPrefix.size()), kBearerPrefix)) return std::nullopt;
  // For "Bearer abc" the token is "abc"; for "Bearer  abc" it is " abc", because only one blank is
  // removed.
  return value.substr(kBearerPrefix.size());
}

bool HTTPTransport::bearerAccepted(const net::HTTPRequest& head) const {
  auto token = presentedBearer(head);
  if (!token || !verifyBearer_) return false;
  try {
    return verifyBearer_(*token);
  } catch (...) {
    return false;  // a secret that cannot be read admits nobody
  }
}

net::HTTPResponse HTTPTransport::answer(const net::HTTPRequest& request) {
  auto reply = net::HTTPResponse::text(200, {}, kJSON);
  try {
    reply.body = JSONRPCCodec::encodeResponse(server_->dispatch(JSONRPCCodec::decodeRequest(request.body)));
  } catch (...) {
    // A failed decode, dispatch or encode answers 400; if even the error reply cannot be encoded,
    // the body is left empty.
    reply.status = 400;
    try {
      reply.body = JSONRPCCodec::encodeResponse(JSONRPCCodec::failureResponse(std::current_exception()));
    } catch (...) {
      reply.body.clear();
    }
  }
  return reply;
}

std::string HTTPTransport::replyKind(const net::HTTPRequest& request) const {
  return JSONRPCCodec::requestKind(request.body);
}

std::optional<net::HTTPResponse> HTTPTransport::cutAnswer(const net::HTTPRequest& request, bool stored) const {
  std::optional<std::string> body;
  try {
    body = TransportReplies::cut(request.body, stored, /*answerNotifications=*/true);
  } catch (...) {
  }
  if (!body) return std::nullopt;
  auto reply = net::HTTPResponse::text(200, {}, kJSON);
  reply.body = std::move(*body);
  return reply;
}

}  // namespace quorlin::mcp
