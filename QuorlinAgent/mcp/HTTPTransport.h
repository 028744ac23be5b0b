#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/net/HTTPRoute.h"

namespace quorlin::mcp {

// MCP over HTTP: JSON-RPC in the body of "POST /rpc", behind the agent's bearer secret, as a
// route of the agent's HTTP server (the owner mounts it at "/rpc"). A browser's Origin, another
// method, a missing or wrong bearer and a missing server are refused from the head, before a
// byte of the body is read, so unauthenticated peers never make the agent hold their bodies.
// Any thread; several requests at once.
class HTTPTransport : public net::HTTPRoute {
 public:
  // The largest JSON-RPC message a client may post.
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

  // The bearer store's verify: true only for the stored secret; a throw counts as false. Called
  // on the listener's thread as each head completes, so it must not wait on anything slow.
  using VerifyBearer = std::function<bool(std::string_view presented)>;

  // `server` is null while the access gate refuses the account: "/rpc" then answers 503.
  HTTPTransport(std::shared_ptr<MCPServer> server, VerifyBearer verifyBearer);

  std::optional<net::HTTPResponse> refusalOfHead(const net::HTTPRequest& head) const override;
  // The server's reply to the JSON-RPC request in the body: 200, or 400 with the -32700 error.
  net::HTTPResponse answer(const net::HTTPRequest& request) override;
  // The JSON-RPC request's method and tool (JSONRPCCodec::requestKind).
  std::string replyKind(const net::HTTPRequest& request) const override;
  // A JSON-RPC error with the request's id, saying whether a change of it was stored.
  std::optional<net::HTTPResponse> cutAnswer(const net::HTTPRequest& request, bool stored) const override;

  // The token of an "Authorization" header whose scheme word is Bearer in any case, followed by
  // one blank; nothing otherwise. A view into `head`.
  static std::optional<std::string_view> presentedBearer(const net::HTTPRequest& head);

 private:
  bool bearerAccepted(const net::HTTPRequest& head) const;

  const std::shared_ptr<MCPServer> server_;
  const VerifyBearer verifyBearer_;
};

}  // namespace quorlin::mcp
