#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::net {

// What a connection owes its peer, in the order it was queued: replies held as the pieces they
// were queued as (small ones behind one another joined into one, up to 64 KiB), and at most one
// final file body read from disk as the peer takes it. A piece is let go as soon as the peer has
// taken the last of its bytes, so a peer that reads slowly costs the replies it has not taken
// yet, never those it already has. Not thread-safe: the connection table's lock guards it.
class OutputQueue {
 public:
  // Takes `bytes` over as one piece, or joins a small one to the last; nothing for an empty one.
  void append(std::string&& bytes);
  // A final body: the first `length` bytes of `file`, sent once every piece before it is out.
  void appendFile(platform::FileDescriptor file, std::uint64_t length);

  enum class Flush {
    done,     // everything is out
    blocked,  // the peer takes no more for now
    failed,   // the peer can no longer receive, or the file ended early: the rest is dropped
  };
  // Writes to `fd` as far as the peer takes it without blocking (a file body at most a few
  // pieces at a time, so one fast peer does not keep others waiting). `written` grows by the
  // bytes written.
  Flush flush(int fd, std::size_t& written);

  // Bytes of pieces queued and not yet taken; a file body is not held, so not counted.
  std::size_t unsentBytes() const { return unsent_; }
  bool writing() const { return unsent_ > 0 || fileLeft_ > 0; }
  // Drops everything queued; what of it the reply budget counted (see countedBytes).
  std::size_t clear();

  // The unsent bytes the listeners' reply budget counts: all of them, but while the queue has
  // left the budget, its peer having taken nothing of it for long while others waited.
  std::size_t countedBytes() const { return inBudget_ ? unsent_ : 0; }
  bool inBudget() const { return inBudget_; }
  // The queue leaves the budget, or comes back to it (once its peer takes bytes again); what the
  // budget then counts is countedBytes().
  void setInBudget(bool inBudget) { inBudget_ = inBudget; }

 private:
  Flush flushPieces(int fd, std::size_t& written);
  Flush flushFile(int fd, std::size_t& written);

  std::deque<std::string> pieces_;
  std::size_t frontSent_ = 0;  // bytes of the first piece already taken
  std::size_t unsent_ = 0;
  bool inBudget_ = true;
  platform::FileDescriptor file_;
  std::uint64_t fileOffset_ = 0;
  std::uint64_t fileLeft_ = 0;
};

}  // namespace quorlin::net
