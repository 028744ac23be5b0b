#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::net {

// A body sent from an open file instead of memory: its first `length` bytes, read in pieces as
// the peer takes them.
struct HTTPFileBody {
  platform::FileDescriptor file;
  std::uint64_t length = 0;
};

// One reply of the HTTP server as it goes out: the status line, the headers in the order given,
// then "Content-Length" and "Connection: close" of the server's own, then the body (none for
// 204, whose length counts 0).
struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent in place of `body` when present.
  std::optional<HTTPFileBody> file;

  // A reply with one Content-Type and a body held in memory.
  static HTTPResponse text(int status, std::string_view body, std::string_view contentType);

  // The body's length as Content-Length gives it.
  std::uint64_t bodyLength() const;
  // The status line and the headers through the blank line.
  std::string headBytes() const;
  // The whole reply with a body in memory; the file body is not read.
  std::string bytes() const;

  // RFC 9110's reason phrase; empty for a status it does not name.
  static std::string_view reasonPhrase(int status);
};

}  // namespace quorlin::net
