#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MessageIDs.h"

namespace quorlin::launcher {

// What the client wrote while no agent listened, kept by the launcher for the next agent. The
// launcher reads its input into the hold rather than leave it in the client's pipe or socket,
// whose kernel buffer may be small (a socket as standard input takes some 200 KB), so that a
// cancel the client sends for a held call is seen however much came before it: the call it names
// is taken out at once with the cancel, and never reaches an agent (sent together, the agent
// would read them in parts and could start the call before the part holding its cancel came).
// As for any cancelled call, no answer is owed. A cancel naming no held call stays, in its place.
// Matching is the agent's (platform::idMatchKey); a cancel names only calls before it, and takes
// out every held call it names, as the agent reading them in one read drops them all. Nothing is
// kept of what was taken out, so a client giving up on call after call while no agent listens
// costs no memory past what is still held. size() counts only what is still to be sent. Not
// thread-safe: the sending side alone keeps it.
//
//   while (!connected && hold.size() < bound) hold.append(readInput());
//   send(hold.take());
class InputHold {
 public:
  // Calls larger than this (an import) are never looked into: one is rarely given up on while
  // held, and reading it would cost more than running it.
  static constexpr std::size_t kLongestCallRead = 1024 * 1024;

  // Bytes the client wrote, after those appended before.
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const void* lineFeed = std::memchr(bytes.data(), '\n', bytes.size());
      std::size_t through =
          lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - bytes.data()) + 1 : bytes.size();
      unfinished_.append(bytes.substr(0, through));
      size_ += through;
      bytes.remove_prefix(through);
      if (lineFeed) lineEnded();
    }
  }

  // What is still to be sent, in order; the hold is empty after it.
  std::string take() {
    std::string bytes;
    bytes.reserve(size_);
    for (const auto& [place, line] : lines_) bytes.append(line);
    bytes.append(unfinished_);
    clear();
    return bytes;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls taken out, with their cancels, since the hold was made.
  std::size_t dropped() const { return dropped_; }

 private:
  void lineEnded() {
    std::string_view text(unfinished_);
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (auto named = MessageIDs::cancelOf(text)) {
      if (auto calls = calls_.find(*named); calls != calls_.end()) {
        for (std::uint64_t place : calls->second) {
          auto call = lines_.find(place);
          size_ -= call->second.size();
          lines_.erase(call);
          ++dropped_;
        }
        calls_.erase(calls);
        size_ -= unfinished_.size();
        unfinished_.clear();
        return;
      }
    }
    if (text.size() <= kLongestCallRead)
      if (auto request = MessageIDs::requestOf(text); request && request->call && request->cancellable)
        calls_[request->cancelKey].push_back(nextPlace_);
    lines_.emplace_hint(lines_.end(), nextPlace_++, std::move(unfinished_));
    unfinished_.clear();
  }

  void clear() {
    lines_.clear();
    calls_.clear();
    unfinished_.clear();
    size_ = 0;
  }

  // The whole lines still held (each with its line feed), by their places in the input: a line
  // taken out leaves no room behind.
  std::map<std::uint64_t, std::string> lines_;
  std::uint64_t nextPlace_ = 0;
  // The calls held, by the key a cancel names them by: their places in lines_.
  std::unordered_map<std::string, std::vector<std::uint64_t>> calls_;
  std::string unfinished_;  // the bytes after the last line feed
  std::size_t size_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace quorlin::launcher
