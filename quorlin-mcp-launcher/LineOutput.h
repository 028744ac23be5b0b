#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin::launcher {

// Standard output, shared by the receiving sides of every connection still open: a connection the
// agent is ending still relays the answers it owes while the next one relays new ones. Output goes
// out in whole lines, each written under one lock, so two connections' answers never mix within a
// line. A line is held until its line feed has come, so that one whose connection ends first (the
// agent killed, or giving up on a client that reads too slowly) is never written: the client reads
// only whole messages. Thread-safe; each receiving side passes a Pending of its own.
//
//   LineOutput::Pending pending;                     // one per connection
//   while ((count = connection.receive(...)) > 0) output.relay(pending, {buffer, count}, seen);
//   if (output.end(pending)) endTheProcess();        // a line past the bound was cut
class LineOutput {
 public:
  // The longest line held whole, as long as the agent's longest request. Its answers can be
  // longer (a sheet whose text is escaped again inside the content): a line longer than this is
  // written as it comes once it is this long, the lock held until its line feed (other
  // connections' lines wait), so that the launcher's memory stays bounded. Should its connection
  // end before the line does, what went out of it can never be whole (see end).
  static constexpr std::size_t kLongestHeld = std::size_t{64} << 20;
  // Room for a line larger than this is given back once a line of ordinary size follows: a large
  // answer is rare, and the launcher would otherwise hold its size for the rest of the session,
  // while answers that are all large (a client reading large sheets one after another) reuse it
  // rather than take fresh memory for each.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

  // What one connection has received of the line it is in the middle of.
  struct Pending {
    std::string held;
    std::unique_lock<std::mutex> writing;  // owned while a line longer than the bound goes out
  };

  // `write` takes bytes for standard output whole; it is only called under the lock.
  explicit LineOutput(std::function<void(std::string_view)> write, std::size_t longestHeld = kLongestHeld)
      : write_(std::move(write)), longestHeld_(longestHeld) {}
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // The connection of `pending` received `bytes`, after those it received before. `seen` is
  // called with each line written, without its line feed, once it is out (for a line longer than
  // the bound, with its first longestHeld bytes), on this thread and outside the lock.
  template <class Seen>
  void relay(Pending& pending, std::string_view bytes, Seen&& seen) {
    if (pending.writing.owns_lock()) {
      const void* lineFeed = std::memchr(bytes.data(), '\n', bytes.size());
      std::size_t through =
          lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - bytes.data()) + 1 : bytes.size();
      put(bytes.substr(0, through));
      if (!lineFeed) return;
      bool written = !cut_;
      pending.writing.unlock();
      if (written) seen(std::string_view(pending.held));
      letGo(pending);
      bytes.remove_prefix(through);
    }
    if (const void* lastFeed = ::memrchr(bytes.data(), '\n', bytes.size())) {
      std::size_t through = static_cast<std::size_t>(static_cast<const char*>(lastFeed) - bytes.data()) + 1;
      std::size_t firstEnd =
          static_cast<std::size_t>(static_cast<const char*>(std::memchr(bytes.data(), '\n', through)) - bytes.data()) +
          1;
      // The first line whole in one piece, from what came before: written, then seen, as it is.
      std::string_view first = bytes.substr(0, firstEnd);
      if (!pending.held.empty()) {
        pending.held.append(first);
        first = pending.held;
      }
      std::string_view rest = bytes.substr(firstEnd, through - firstEnd);
      bool written;
      {
        std::lock_guard hold(lock_);
        written = !cut_;
        if (written) {
          write_(first);
          if (!rest.empty()) write_(rest);
        }
      }
      if (written) {
        seen(first.substr(0, first.size() - 1));
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
          seen(rest.substr(0, end));
      }
      if (pending.held.size() <= kKeptCapacity) letGo(pending);
      else pending.held.clear();
      bytes.remove_prefix(through);
    }
    pending.held.append(bytes);
    if (pending.held.size() <= longestHeld_) return;
    pending.writing = std::unique_lock(lock_);
    put(pending.held);
    // Only the line's beginning is kept, for `seen`.
    pending.held.resize(longestHeld_);
  }

  // The connection of `pending` has ended: the line it was in the middle of is dropped. True when
  // part of that line had gone out (one past the bound): a line feed would close it as if whole,
  // and a line after it would join it, so standard output takes nothing more from then on, from
  // any connection, and the caller is to end the process there: its client then sees the stream
  // end rather than a line that is no message, or a second answer for the same request.
  bool end(Pending& pending) {
    letGo(pending);
    if (!pending.writing.owns_lock()) return false;
    cut_ = true;
    pending.writing.unlock();
    return true;
  }

  // Lines of the launcher's own, whole, written together under the lock.
  void writeLines(std::string_view lines) {
    if (lines.empty()) return;
    std::lock_guard hold(lock_);
    put(lines);
  }

 private:
  void letGo(Pending& pending) const {
    if (pending.held.capacity() > kKeptCapacity) std::string().swap(pending.held);
    else pending.held.clear();
  }

  // Under the lock.
  void put(std::string_view bytes) {
    if (!cut_) write_(bytes);
  }

  const std::function<void(std::string_view)> write_;
  const std::size_t longestHeld_;
  std::mutex lock_;
  bool cut_ = false;  // guarded by lock_: a line past the bound was cut, and nothing goes out
};

}  // namespace quorlin::launcher
