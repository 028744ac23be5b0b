/*
 * Helpers shared by the Gravellion web clients: failure text, reply text, endpoint building with a
 * check on the base address, JSON request assembly and the 2xx test.
 */
#include "QuorlinAgent/gravellion/GravellionHTTP.h"

#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::gravellion {

std::string httpFailureText(std::string_view step, long long status, std::string_view body) {
  std::string text(step);
  text += " → HTTP ";
  text += std::to_string(status);
  text += ' ';
  text += platform::prefixCharacters(body, 200);
  return text;
}

std::string replyText(std::string_view body) { return platform::bodyText(body); }

std::string endpointURL(std::string_view base, std::string_view path) {
  // A query or fragment in the base would swallow the appended path, and the token would go
  // with a request nobody meant to make.
  bool safe = platform::Config::isAllowedBase(base) && base.find('?') == std::string_view::npos &&
              base.find('#') == std::string_view::npos;
  if (!safe) {
    // The refusal is thrown before any URL is joined, so no request is ever built over a base that
    // failed the check.
    throw platform::Error(
        kErrorDomain, kUnsafeBase,
        "The Gravellion address " + std::string(base) + " is not a secure web address, so nothing is sent to it.");
  }
  return platform::joinedURL(base, path);
}

platform::HttpRequest makeJsonRequest(const JsonRequestOptions& options) {
  platform::HttpRequest request;
  request.method = options.method;
  request.url = options.url;
  request.timeout = options.timeout;
  request.maxResponseBytes = options.maxReplyBytes;
  // Without a token the request carries no Authorization header at all.
  if (options.token) request.headers.emplace_back("Authorization", "Bearer " + *options.token);
  if (options.body) {
    // If writeJson throws, the exception leaves this function, so no half-built request is
    // returned.
    request.body = platform::writeJson(*options.body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (options.acceptJSON) request.headers.emplace_back("Accept", "application/json");
  return request;
}

// Any status in the 2xx range counts, for example 204 with an empty body; 1xx and 3xx statuses do
// not.
bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

}  // namespace quorlin::gravellion
