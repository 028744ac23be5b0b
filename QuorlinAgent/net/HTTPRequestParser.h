#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "QuorlinAgent/net/HTTPRequest.h"

namespace quorlin::net {

// Reads requests out of the bytes a connection received so far. Pure; never reads outside the
// bytes it is given. Any thread.
class HTTPRequestParser {
 public:
  // What the bytes amount to. Every status but `incomplete` and `complete` is decided from the
  // head alone.
  enum class Status {
    incomplete,  // the head, or the body it announces, is still arriving
    complete,
    headTooLarge,      // no end of the head within the head limit
    badHead,           // not UTF-8, a line feed without its carriage return, a first line without
                       // method and path, a header name with a blank: no later byte helps
    badContentLength,  // repeated, empty, not decimal digits alone, or beyond 63 bits
    transferEncoding,  // a Transfer-Encoding header: such bodies are not decoded
    bodyTooLarge,      // a Content-Length over the body limit
  };
  struct Inspection {
    Status status;
    // complete: the request; incomplete with a whole head: that head with an empty body.
    std::optional<HTTPRequest> request;
    // The length of the head with its blank line once it is whole and usable; 0 before.
    std::size_t headBytes = 0;
    // The body's length as the head announces it, once the head is whole and usable.
    std::uint64_t contentLength = 0;
  };

  // The request in `bytes` under the limits.
  static Inspection inspect(std::string_view bytes, std::size_t maxHeadBytes, std::size_t maxBodyBytes);

  // The request in the bytes received so far, or nothing while it is incomplete or unusable.
  static std::optional<HTTPRequest> parse(std::string_view bytes);

  // Whether the client waits for leave before it sends its body ("Expect: 100-continue").
  static bool expectsContinue(const HTTPRequest& head);
};

}  // namespace quorlin::net
