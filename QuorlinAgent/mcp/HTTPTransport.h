#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/RenderRouteHandler.h"
#include "QuorlinAgent/net/StreamListener.h"

namespace quorlin::mcp {

// One HTTP/1.1 request as the transport received it.
struct HTTPRequest {
  std::string method;                          // as sent, case unchanged
  std::string path;                            // the request target as sent, a query included
  std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  std::string body;
};

// Bounds on unauthenticated input. The defaults are the agent's; tests pass small ones.
struct HTTPTransportLimits {
  std::size_t maxHeadBytes = 64 * 1024;
  std::size_t maxBodyBytes = 64 * 1024 * 1024;
  std::chrono::milliseconds requestIdleTimeout{30'000};  // an unfinished request, silent this long
  std::size_t maxConnections = 64;
  // The whole head within this time of the connection; the body at least this fast on average
  // once the grace has passed. At the connection cap, the oldest connection still sending its
  // head is closed to let a new one in.
  std::chrono::milliseconds headTimeout{10'000};
  net::StreamListener::MinimumRate minimumBodyRate{64 * 1024, std::chrono::milliseconds(5'000)};
};

// The minimal HTTP/1.1 server on 127.0.0.1: the render routes under "/render" without any
// credential, and MCP as JSON-RPC in the body of "POST /rpc" behind the agent's bearer secret.
// One request per connection; every reply closes the connection. A request is judged on its
// head as soon as that is whole: whatever is refused (a bad head or framing, a browser's
// Origin on "/rpc", a missing or wrong bearer, an unknown route) is answered before a byte of
// its body is read, so unauthenticated peers never make the agent hold their bodies.
//
// Must be owned by a std::shared_ptr: request tasks keep the transport alive while they run.
class HTTPTransport : public std::enable_shared_from_this<HTTPTransport> {
 public:
  // The bearer store's verify: true only for the stored secret; a throw counts as false. Called
  // on the listener's thread as each head completes, so it must not wait on anything slow.
  using VerifyBearer = std::function<bool(std::string_view presented)>;

  // `server` is null while the access gate refuses the account: "/rpc" then answers 503.
  HTTPTransport(std::shared_ptr<MCPServer> server, VerifyBearer verifyBearer, std::uint16_t port,
                HTTPTransportLimits limits = {});
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // Listens on 127.0.0.1 at the port; throws platform::Error when the listener cannot be made.
  void start();
  // Stops listening and closes every connection it accepted. Never fails.
  void stop();
  long currentActiveConnections() const;
  // The port actually bound (the constructor's, or the one picked for port 0).
  std::uint16_t localPort() const;

  // Installed by the bring-up before start(); read by each request as it is routed.
  void setRenderRoutes(std::shared_ptr<RenderRouteHandler> routes);

  // The request in the bytes received so far, or nothing while it is incomplete or unusable.
  // Pure; never reads outside `bytes`.
  static std::optional<HTTPRequest> parseRequest(std::string_view bytes);

  // parseRequest under the transport's limits: what the connection's bytes amount to. Every
  // status but `incomplete` and `complete` is decided from the head alone.
  enum class RequestStatus {
    incomplete,  // the head, or the body it announces, is still arriving
    complete,
    headTooLarge,      // no end of the head within the head limit
    badHead,           // not UTF-8, or a first line without method and path: no later byte helps
    badContentLength,  // repeated, empty, not a decimal number, negative or beyond 63 bits
    transferEncoding,  // a Transfer-Encoding header: such bodies are not decoded
    bodyTooLarge,      // a Content-Length over the body limit
  };
  struct Inspection {
    RequestStatus status;
    // complete: the request; incomplete with a whole head: that head with an empty body.
    std::optional<HTTPRequest> request;
    // The length of the head with its blank line once it is whole and usable; 0 before.
    std::size_t headBytes = 0;
  };
  static Inspection inspectRequest(std::string_view bytes, std::size_t maxHeadBytes, std::size_t maxBodyBytes);

  // The token of an "Authorization" header whose scheme word is Bearer in any case, followed by
  // one blank; nothing otherwise. A view into `head`.
  static std::optional<std::string_view> presentedBearer(const HTTPRequest& head);
  // Whether the client waits for leave before it sends its body ("Expect: 100-continue").
  static bool expectsContinue(const HTTPRequest& head);

  // The bytes of a reply of the transport's own (a 401 names the Bearer scheme it wants), and
  // of a render reply.
  static std::string responseBytes(int status, std::string_view body, std::string_view contentType);
  static std::string renderResponseBytes(const RenderHTTPResponse& response);
  // RFC 9110's reason phrase; empty for a status it does not name.
  static std::string_view reasonPhrase(int status);

 private:
  using ConnectionID = net::StreamListener::ConnectionID;
  using ReadOutcome = net::StreamListener::ReadOutcome;

  // A reply of the transport's own.
  struct Reply {
    int status;
    std::string_view body;
    std::string_view contentType;
  };

  ReadOutcome received(ConnectionID connection, std::string& buffer, std::size_t freshBytes);
  std::optional<Reply> refusalOfHead(const HTTPRequest& head) const;
  void route(ConnectionID connection, const HTTPRequest& request);
  void answerRPC(ConnectionID connection, const HTTPRequest& request);
  bool bearerAccepted(const HTTPRequest& request) const;
  std::shared_ptr<RenderRouteHandler> renderRoutes() const;
  void writeResponse(ConnectionID connection, int status, std::string_view body, std::string_view contentType);
  void writeRenderResponse(ConnectionID connection, RenderHTTPResponse&& response);

  const std::shared_ptr<MCPServer> server_;
  const VerifyBearer verifyBearer_;
  const std::uint16_t port_;
  const HTTPTransportLimits limits_;

  mutable std::mutex mutex_;
  std::shared_ptr<RenderRouteHandler> renderRoutes_;
  // Made by start() and kept until destruction, so request tasks can always reach it.
  std::unique_ptr<net::StreamListener> listener_;
};

}  // namespace quorlin::mcp
