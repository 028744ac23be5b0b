#include "QuorlinAgent/net/OutputQueue.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace quorlin::net {
namespace {

// Pieces handed to one sendmsg: replies queued behind one another go out in one call.
constexpr std::size_t kPiecesPerSend = 64;
// Small replies queued behind one another share a piece up to this size: the thousands of
// refusals a stop may make go out in a few calls, and are held a few hundred to an allocation.
constexpr std::size_t kSmallPiece = 4096;
constexpr std::size_t kJoinedPiece = 64 * 1024;
// How much of a file body is read at a time: the piece the peer's socket takes is sent, the
// rest read again from the page cache next time, so no connection holds a buffer of its own.
constexpr std::size_t kFilePiece = 256 * 1024;
// Pieces sent at one go: the table's lock is held meanwhile, so a peer that takes a clip as
// fast as the loopback carries it leaves the loop to the others between turns.
constexpr int kFilePiecesPerTurn = 4;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

void OutputQueue::append(std::string&& bytes) {
  if (bytes.empty()) return;
  unsent_ += bytes.size();
  if (bytes.size() <= kSmallPiece && !pieces_.empty() && pieces_.back().size() + bytes.size() <= kJoinedPiece) {
    pieces_.back().append(bytes);
    return;
  }
  pieces_.push_back(std::move(bytes));
}

void OutputQueue::appendFile(platform::FileDescriptor file, std::uint64_t length) {
  file_ = std::move(file);
  fileOffset_ = 0;
  fileLeft_ = length;
}

OutputQueue::Flush OutputQueue::flush(int fd, std::size_t& written) {
  Flush pieces = flushPieces(fd, written);
  if (pieces != Flush::done) return pieces;
  return fileLeft_ > 0 ? flushFile(fd, written) : Flush::done;
}

OutputQueue::Flush OutputQueue::flushPieces(int fd, std::size_t& written) {
  while (!pieces_.empty()) {
    iovec vectors[kPiecesPerSend];
    std::size_t count = 0;
    for (auto piece = pieces_.begin(); piece != pieces_.end() && count < kPiecesPerSend; ++piece, ++count) {
      std::size_t skip = count == 0 ? frontSent_ : 0;
      vectors[count] = iovec{piece->data() + skip, piece->size() - skip};
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && wouldBlock(errno)) return Flush::blocked;
    if (sent <= 0) {
      clear();
      return Flush::failed;
    }
    auto taken = static_cast<std::size_t>(sent);
    written += taken;
    unsent_ -= taken;
    // Every piece the peer has taken whole goes now.
    while (taken > 0) {
      std::size_t left = pieces_.front().size() - frontSent_;
      if (taken < left) {
        frontSent_ += taken;
        break;
      }
      taken -= left;
      pieces_.pop_front();
      frontSent_ = 0;
    }
  }
  return Flush::done;
}

// Sends the file body on from where it stands, as far as the peer takes it and at most a few
// pieces at a time. A file that cannot be read, or ends before the length its reply announced,
// leaves the reply unfinishable: failed, so that the peer sees it cut short.
OutputQueue::Flush OutputQueue::flushFile(int fd, std::size_t& written) {
  static thread_local std::unique_ptr<char[]> piece;
  if (!piece) piece.reset(new char[kFilePiece]);
  for (int turn = 0; fileLeft_ > 0; ++turn) {
    if (turn == kFilePiecesPerTurn) return Flush::blocked;
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, kFilePiece));
    ssize_t got = ::pread(file_.get(), piece.get(), wanted, static_cast<off_t>(fileOffset_));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      clear();
      return Flush::failed;
    }
    ssize_t sent = ::send(fd, piece.get(), static_cast<std::size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && wouldBlock(errno)) return Flush::blocked;
    if (sent <= 0) {
      clear();
      return Flush::failed;
    }
    written += static_cast<std::size_t>(sent);
    fileOffset_ += static_cast<std::uint64_t>(sent);
    fileLeft_ -= static_cast<std::uint64_t>(sent);
  }
  file_.reset();
  return Flush::done;
}

std::size_t OutputQueue::clear() {
  std::size_t dropped = countedBytes();
  pieces_.clear();
  frontSent_ = 0;
  unsent_ = 0;
  file_.reset();
  fileLeft_ = 0;
  return dropped;
}

}  // namespace quorlin::net
