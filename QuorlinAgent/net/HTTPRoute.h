#pragma once

#include <optional>
#include <string>

#include "QuorlinAgent/net/HTTPRequest.h"
#include "QuorlinAgent/net/HTTPResponse.h"

namespace quorlin::net {

// The refusals the server decides for a route, from a request's head.
enum class HTTPRefusal {
  hostNotAllowed,  // a Host that is not this listener: 403
  bodyTooLarge,    // a Content-Length over the route's body cap: 413
  busy,            // the route's connections all taken: 503
};

// What one mount point of the HTTP server answers. The server reads and frames requests, refuses
// what it can tell from the head, and hands the rest to the route; the route judges each head
// before any byte of its body is read, then answers the whole request.
class HTTPRoute {
 public:
  virtual ~HTTPRoute() = default;

  // The reply that refuses a request from its head alone (`head` has no body), or nothing to have
  // its body read and answer() called. Runs on the listener's thread as each head completes, so
  // it must not wait on anything slow. Never throws.
  virtual std::optional<HTTPResponse> refusalOfHead(const HTTPRequest& head) const = 0;

  // The reply to a request whose head passed, with its whole body. Runs on a worker, several at
  // once. A throw ends the connection unanswered.
  virtual HTTPResponse answer(const HTTPRequest& request) = 0;

  // What the reply to a whole request is reckoned by in the reply budget: requests of one kind are
  // taken to answer alike (see ReplyBudget). By default the method and the path, without its query.
  // Runs on the listener's thread, so it must be quick. Never throws but for memory.
  virtual std::string replyKind(const HTTPRequest& request) const;

  // The route's wording of a refusal the server decided for it; plain text by default.
  virtual HTTPResponse refusal(HTTPRefusal reason, const HTTPRequest& head) const;

  // The reply to a request still being answered when a stop's wait runs out, once its writes
  // are ended (`stored`: one of them was stored); nothing, the default, ends the connection
  // unanswered. Runs on the listener's thread. Never throws.
  virtual std::optional<HTTPResponse> cutAnswer(const HTTPRequest& request, bool stored) const;
};

}  // namespace quorlin::net
