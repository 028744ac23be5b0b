#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::launcher {

// What the connection in use has taken of the line the client is in the middle of sending. Before
// the agent ends a connection it stops taking input, answers every whole line the connection took
// and drops an unfinished last line unread. So the next connection must get that line again from
// its beginning, even where part of it went in an earlier chunk, and no line the old one had whole:
// each line then runs once and is answered once. Not thread-safe: the sending side alone keeps it.
//
//   std::size_t taken = connection.send(chunk);
//   unfinished.taken(chunk.substr(0, taken));
//   if (taken < chunk.size()) next.send(unfinished.resumedWith(chunk.substr(taken)));
class UnfinishedLine {
 public:
  // The longest line kept: the agent's limit on a line (64 MiB) and a CR LF. The agent refuses a
  // longer one whatever it holds, so past this the line's beginning is let go: should its
  // connection end under it, the next one gets only the rest, which the agent refuses as well.
  static constexpr std::size_t kLongestKept = (std::size_t{64} << 20) + 2;
  // A line kept larger than this gives its memory back once it ends: a large import is rare, and
  // the launcher would otherwise hold its size for the rest of the session.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

  explicit UnfinishedLine(std::size_t longestKept = kLongestKept) : longestKept_(longestKept) {}

  // The connection in use took these bytes, the next ones after those it took before.
  void taken(std::string_view bytes) {
    if (bytes.empty()) return;
    if (const void* lineFeed = ::memrchr(bytes.data(), '\n', bytes.size())) {
      bytes.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(lineFeed) - bytes.data()) + 1);
      letGo();
      overlong_ = false;
    }
    if (overlong_ || bytes.empty()) return;
    if (kept_.size() + bytes.size() > longestKept_) {
      letGo();
      overlong_ = true;
      return;
    }
    kept_.append(bytes);
  }

  // The connection in use is replaced before it took `rest`, the bytes that follow what it took:
  // what the next connection gets instead, the unfinished line's beginning and then `rest`. From
  // now on what the next connection takes is counted. `rest` may be a view of a string the
  // caller assigns the result to.
  std::string resumedWith(std::string_view rest) {
    std::string resumed;
    resumed.reserve(kept_.size() + rest.size());
    resumed.append(kept_).append(rest);
    letGo();
    return resumed;
  }

  // Whether the line the connection is in has a beginning to send again.
  bool empty() const { return kept_.empty(); }
  // What the connection in use took of the line, unless it was too long to keep (then nothing).
  std::optional<std::string_view> beginning() const {
    if (overlong_) return std::nullopt;
    return std::string_view(kept_);
  }

  // Calls `read` with the whole line, the beginning kept and then `end`, the bytes that end it,
  // put together where the beginning is kept rather than copied anew (a line may be of many
  // megabytes); what is kept is as it was afterwards. Nothing is called when the beginning was
  // too long to keep.
  template <class Read>
  void readWhole(std::string_view end, Read&& read) {
    if (overlong_) return;
    std::size_t kept = kept_.size();
    kept_.append(end);
    read(std::string_view(kept_));
    kept_.resize(kept);
  }

 private:
  void letGo() {
    if (kept_.capacity() > kKeptCapacity) std::string().swap(kept_);
    else kept_.clear();
  }

  const std::size_t longestKept_;
  std::string kept_;
  bool overlong_ = false;
};

}  // namespace quorlin::launcher
