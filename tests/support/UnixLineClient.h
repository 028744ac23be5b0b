#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/Patience.h"
#include "support/ProgressWatch.h"

namespace quorlin::testing {

// A client of a newline-delimited stream on a Unix socket, with bounded waits.
class UnixLineClient {
 public:
  // Nothing when nobody listens at `path`.
  static std::optional<UnixLineClient> connect(const std::string& path);

  UnixLineClient(UnixLineClient&& other) noexcept;
  UnixLineClient& operator=(UnixLineClient&&) = delete;
  ~UnixLineClient();

  bool sendLine(const std::string& line);
  // Bytes as they are, no line feed added: the start of a line, say.
  bool sendBytes(const std::string& bytes);
  // The next line without its newline; nothing at end of stream or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kPatience);
  // The next line, waited for as long as `progress` moves (see eventuallyWhileMoving): the reply
  // to work whose time grows with the machine's load. Nothing at end of stream or once the work
  // has stood still for `silence`.
  std::optional<std::string> readLineWhileMoving(Progress progress, std::chrono::milliseconds silence = kPatience);
  // Whether the peer has read every byte sent so far (nothing of ours waits in its socket).
  bool takenByPeer() const;
  // True when the peer closes the stream within `timeout` (bytes before the end are dropped).
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  explicit UnixLineClient(int fd) : fd_(fd) {}
  // The first whole line of what was read, taken out of the buffer.
  std::optional<std::string> takeLine();

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace quorlin::testing
