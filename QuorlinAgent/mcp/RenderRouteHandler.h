#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorlin::mcp {

// A reply of the render routes, written by the HTTP transport as it stands: the headers in
// ascending order of name, the body (none for 204) and nothing of the transport's own but the
// length and "Connection: close".
struct RenderHTTPResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The render routes the HTTP transport hands every "/render" request to, before and without any
// bearer test. Called from request tasks, possibly several at once; never throws.
class RenderRouteHandler {
 public:
  virtual ~RenderRouteHandler() = default;

  // `headers` carries the request's header names in lower case.
  virtual RenderHTTPResponse handle(const std::string& method, const std::string& path,
                                    const std::map<std::string, std::string>& headers, const std::string& body) = 0;

  // Whatever the method: exactly "/render" or anything below "/render/"; a query on "/render"
  // itself does not match.
  static bool matches(std::string_view path) { return path == "/render" || path.starts_with("/render/"); }
};

}  // namespace quorlin::mcp
