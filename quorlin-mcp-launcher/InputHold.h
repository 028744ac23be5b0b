#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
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
// Matching is the agent's (platform::idMatchKey); a cancel names only a call before it, and the
// oldest held call it names, as the agent takes the oldest in flight. size() counts only what is
// still to be sent. Not thread-safe: the sending side alone keeps it.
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
    for (Line& line : lines_)
      if (!line.dropped) bytes.append(line.text);
    bytes.append(unfinished_);
    clear();
    return bytes;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls taken out, with their cancels, since the hold was made.
  std::size_t dropped() const { return dropped_; }

 private:
  struct Line {
    std::string text;  // with its line feed
    bool dropped = false;
  };

  void lineEnded() {
    std::string_view text(unfinished_);
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (auto named = MessageIDs::cancelOf(text)) {
      auto calls = calls_.find(*named);
      if (calls != calls_.end() && !calls->second.empty()) {
        Line& call = lines_[calls->second.front()];
        calls->second.pop_front();
        if (calls->second.empty()) calls_.erase(calls);
        call.dropped = true;
        size_ -= call.text.size() + unfinished_.size();
        std::string().swap(call.text);
        unfinished_.clear();
        ++dropped_;
        return;
      }
    }
    if (text.size() <= kLongestCallRead)
      if (auto request = MessageIDs::requestOf(text); request && request->call)
        calls_[request->cancelKey].push_back(lines_.size());
    lines_.push_back({std::move(unfinished_)});
    unfinished_.clear();
  }

  void clear() {
    lines_.clear();
    calls_.clear();
    unfinished_.clear();
    size_ = 0;
  }

  std::deque<Line> lines_;
  // The calls held, by the key a cancel names them by: their places in lines_, oldest first.
  std::unordered_map<std::string, std::deque<std::size_t>> calls_;
  std::string unfinished_;  // the bytes after the last line feed
  std::size_t size_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace quorlin::launcher
