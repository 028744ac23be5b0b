/*
 * Counts the newline-separated JSON answers on a client's stream. take cuts incoming bytes into
 * lines and keeps at most kHead bytes of each in head_, across chunk boundaries. lineEnded parses
 * that head for the answer's id and whether a result key follows it. readToTheEnd feeds a socket
 * into a tally until the peer ends the stream.
 */
#include "support/AnswerTally.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "QuorlinAgent/platform/JsonTopLevel.h"

namespace quorlin::bench {

void AnswerTally::take(std::string_view bytes) {
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    auto piece = bytes.substr(0, end);
    // Appends only what is left of the kHead budget, and min keeps the subtraction from wrapping
    // once head_ is full. For example, with 4000 bytes held and 200 new ones, 96 are appended.
    head_.append(piece.substr(0, kHead - std::min(kHead, head_.size())));
    // A line whose newline has not come yet stays in head_ for the next call.
    if (end == std::string_view::npos) return;
    lineEnded();
    bytes.remove_prefix(end + 1);
  }
}

// Index 0 is never a counted id, so counting starts at begin() + 1.
int AnswerTally::answeredOnce() const { return static_cast<int>(std::count(times_.begin() + 1, times_.end(), 1)); }

void AnswerTally::lineEnded() {
  ++answers_;
  std::optional<long> id;
  bool result = false;
  platform::JsonTopLevel(head_).members(
      0,
      [&](std::string_view key, std::string_view value, bool ended) {
        if (ended && platform::JsonTopLevel::keyIs(key, "id"))
          id = std::strtol(std::string(value).c_str(), nullptr, 10);
        return true;
      },
      [&](std::string_view key) {
        // The result is never read: the id stands before it.
        result = platform::JsonTopLevel::keyIs(key, "result");
        return !result;
      });
  // An id outside 1 to requests still counts as an answer but leaves times_ untouched.
  if (id && *id > 0 && static_cast<std::size_t>(*id) < times_.size()) ++times_[static_cast<std::size_t>(*id)];
  if (id && result && *id <= sheets_) ++sheetResults_;
  head_.clear();
}

bool readToTheEnd(int fd, AnswerTally& tally, std::chrono::milliseconds patience) {
  std::vector<char> chunk(1 << 20);
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout (0) and an error from poll both give false.
    if (::poll(&entry, 1, static_cast<int>(patience.count())) <= 0) return false;
    ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
    // recv returning 0 is the peer's end of stream; an error also ends the reading and is likewise
    // reported as true.
    if (count <= 0) return true;
    tally.take(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
  }
}

}  // namespace quorlin::bench
