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
// line. A line a connection has begun waits for its line feed; one whose connection ends first (a
// killed agent) is never written. Thread-safe; each receiving side passes a Pending of its own.
//
//   LineOutput::Pending pending;                     // one per connection
//   while ((count = connection.receive(...)) > 0) output.relay(pending, {buffer, count});
//   output.end(pending);
class LineOutput {
 public:
  // A line longer than this is written as it comes once it is this long, the lock held until its
  // line feed (other connections' lines wait): a large answer is neither kept whole in memory nor
  // held back from the client until its last byte. Should its connection end before the line does,
  // a line feed closes what was written, so that the next answer is a line of its own.
  static constexpr std::size_t kLongestHeld = std::size_t{1} << 20;

  // What one connection has received of the line it is in the middle of.
  struct Pending {
    std::string held;
    std::unique_lock<std::mutex> writing;  // owned while a line longer than kLongestHeld goes out
  };

  // `write` takes bytes for standard output whole; it is only called under the lock.
  explicit LineOutput(std::function<void(std::string_view)> write, std::size_t longestHeld = kLongestHeld)
      : write_(std::move(write)), longestHeld_(longestHeld) {}
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // The connection of `pending` received `bytes`, after those it received before.
  void relay(Pending& pending, std::string_view bytes) {
    if (pending.writing.owns_lock()) {
      const void* lineFeed = std::memchr(bytes.data(), '\n', bytes.size());
      std::size_t through =
          lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - bytes.data()) + 1 : bytes.size();
      write_(bytes.substr(0, through));
      if (!lineFeed) return;
      pending.writing.unlock();
      bytes.remove_prefix(through);
    }
    if (const void* lineFeed = ::memrchr(bytes.data(), '\n', bytes.size())) {
      std::size_t through = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - bytes.data()) + 1;
      {
        std::lock_guard hold(lock_);
        if (!pending.held.empty()) write_(pending.held);
        write_(bytes.substr(0, through));
      }
      letGo(pending);
      bytes.remove_prefix(through);
    }
    pending.held.append(bytes);
    if (pending.held.size() <= longestHeld_) return;
    pending.writing = std::unique_lock(lock_);
    write_(pending.held);
    letGo(pending);
  }

  // The connection of `pending` has ended.
  void end(Pending& pending) {
    letGo(pending);
    if (!pending.writing.owns_lock()) return;
    write_("\n");
    pending.writing.unlock();
  }

 private:
  void letGo(Pending& pending) const {
    if (pending.held.capacity() > longestHeld_) std::string().swap(pending.held);
    else pending.held.clear();
  }

  const std::function<void(std::string_view)> write_;
  const std::size_t longestHeld_;
  std::mutex lock_;
};

}  // namespace quorlin::launcher
