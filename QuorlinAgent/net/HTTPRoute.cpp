/*
 * Supplies the defaults a route inherits: plain-text refusals, and no cut answer, which leaves the
 * connection to end unanswered.
 */
#include "QuorlinAgent/net/HTTPRoute.h"

#include "QuorlinAgent/net/HTTPServerTexts.h"

namespace quorlin::net {

// A GET of /tools?id=3 gives the kind "GET /tools"; a path without '?' is kept whole, since find
// then yields npos.
std::string HTTPRoute::replyKind(const HTTPRequest& request) const {
  // Without the query: the kinds a budget remembers are few.
  return request.method + " " + request.path.substr(0, request.path.find('?'));
}

HTTPResponse HTTPRoute::refusal(HTTPRefusal reason, const HTTPRequest&) const {
  switch (reason) {
    case HTTPRefusal::hostNotAllowed:
      return HTTPResponse::text(403, HTTPServerTexts::forbidden, HTTPServerTexts::textPlain);
    case HTTPRefusal::bodyTooLarge:
      return HTTPResponse::text(413, HTTPServerTexts::payloadTooLarge, HTTPServerTexts::textPlain);
    case HTTPRefusal::busy:
      break;
  }
  // Busy breaks out of the switch to reach this 503, as would any value outside the three cases.
  return HTTPResponse::text(503, HTTPServerTexts::busy, HTTPServerTexts::textPlain);
}

std::optional<HTTPResponse> HTTPRoute::cutAnswer(const HTTPRequest&, bool) const { return std::nullopt; }

}  // namespace quorlin::net
