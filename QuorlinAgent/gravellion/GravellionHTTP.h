#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::gravellion {

using platform::BearerFunction;
using platform::Json;

// The text of an HTTP failure, as every web client of the agent writes it: the step, " → HTTP ",
// the status, one blank and at most the first 200 characters of the body.
std::string httpFailureText(std::string_view step, long long status, std::string_view body);

// A reply body as text: the bytes when they are UTF-8, otherwise the empty text.
std::string replyText(std::string_view body);

// The address of `path` under `base`: the base without its trailing slashes, then the path.
// Fails with Error("gravellion", kUnsafeBase, ...) when `base` is not an origin the access token
// may go to: it must be https (or loopback http, for tests), without credentials, query or
// fragment. Checked on every request so that a client built over a stray address sends nothing.
std::string endpointURL(std::string_view base, std::string_view path);

inline constexpr long long kUnsafeBase = 495;

// One JSON request to the web service. The body is written with the canonical writer (its
// failure fails the call before anything is sent); the reply is read at most `maxReplyBytes`.
struct JsonRequestOptions {
  std::string method = "POST";
  std::string url;
  std::optional<std::string> token;  // "Authorization: Bearer <token>" when present
  const Json* body = nullptr;        // "Content-Type: application/json" when present
  bool acceptJSON = false;           // "Accept: application/json"
  std::chrono::milliseconds timeout{60000};
  std::size_t maxReplyBytes = 16 * 1024 * 1024;
};
platform::HttpRequest makeJsonRequest(const JsonRequestOptions& options);

bool isSuccessStatus(int status);

}  // namespace quorlin::gravellion
