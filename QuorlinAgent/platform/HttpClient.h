#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, redirects included; or, with `timeoutIsIdle`, the longest stretch in
  // which no byte moves either way (connecting and waiting for the reply count as such
  // stretches). An idle limit lets a large upload over a slow link take as long as it needs
  // while a dead peer is still given up on.
  std::chrono::milliseconds timeout{60000};
  bool timeoutIsIdle = false;
  std::size_t maxResponseBytes = 32 * 1024 * 1024;
  // When set, the final response's body is streamed here piece by piece, with its status and
  // fields, instead of being kept in HttpResponse::body (maxResponseBytes still bounds it); a
  // redirect's body is not. Returning false ends the transfer with kHttpCancelled.
  std::function<bool(const struct HttpResponse& head, std::string_view piece)> onBodyPiece;
  // False: a redirect is not followed; its answer is the response.
  bool followRedirects = true;
};

struct HttpResponse {
  int status = 0;
  // Names in lower case; repeated fields joined with ", ".
  std::map<std::string, std::string> headers;
  std::string body;
  // The address this response came from: the request's, or where its redirects led.
  std::string url;
};

// The send function every web client takes: one HTTP exchange, any status is a response.
using SendFunction = std::function<HttpResponse(const HttpRequest&)>;

// The bearer function every web client is built with: the access token text, or nothing when
// nobody is signed in or no token can be had. Blocking; never throws.
using BearerFunction = std::function<std::optional<std::string>()>;

// The one HTTP client (libcurl). Only http and https; TLS verified. Redirects (at most 10) are
// followed only to https or to a loopback http address, and the "Authorization" and "Cookie"
// headers go only to the origin of the original request; 303, and 301/302 after a POST, turn
// into a GET without a body. The request carries the caller's headers only (curl's default form
// content type and "Expect: 100-continue" are left out). Failures throw Error (domain "HTTP"):
// transport failures with curl's code and text, the cases below with their own codes. The
// request of a cancelled task (currentStopToken of the calling thread) ends with kHttpCancelled.
SendFunction makeCurlSend();

// The domain of every failure of the HTTP client and of a reply its callers refuse.
inline constexpr const char* kHttpErrorDomain = "HTTP";

// Error codes of domain kHttpErrorDomain other than curl's own.
inline constexpr long long kHttpResponseTooLarge = 1001;
inline constexpr long long kHttpRedirectRefused = 1002;
inline constexpr long long kHttpTooManyRedirects = 1003;
inline constexpr long long kHttpCancelled = 1004;

}  // namespace quorlin::platform
