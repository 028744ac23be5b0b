#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "QuorlinAgent/net/OutputQueue.h"
#include "QuorlinAgent/net/ReplyBudget.h"

using namespace quorlin::net;

namespace {

// Pieces of many sizes go out whole and in order, however little the peer takes at a time, small
// ones joined to a piece part of which the peer has taken already included, and what is counted
// unsent is exactly what the peer has not read.
TEST(OutputQueueTest, PiecesGoOutInOrderAndOnlyWhatThePeerHasNotTakenIsHeld) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  OutputQueue queue;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::string piece(static_cast<std::size_t>((i * 7919) % 5000 + 1), static_cast<char>('a' + i % 26));
    expected += piece;
    queue.append(std::move(piece));
  }
  queue.append(std::string());  // an empty piece is nothing
  EXPECT_EQ(queue.unsentBytes(), expected.size());

  std::string received;
  std::size_t written = 0;
  char chunk[1500];
  for (int rounds = 0; queue.writing() && rounds < 100000; ++rounds) {
    auto flush = queue.flush(fds[0], written);
    ASSERT_NE(flush, OutputQueue::Flush::failed);
    // More queued while the peer reads, behind a piece it has taken part of.
    if (rounds % 7 == 0 && rounds < 2000) {
      std::string piece(static_cast<std::size_t>(rounds % 300 + 1), static_cast<char>('A' + rounds % 26));
      expected += piece;
      queue.append(std::move(piece));
    }
    ssize_t got = ::recv(fds[1], chunk, sizeof chunk, 0);
    if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
    EXPECT_EQ(queue.unsentBytes(), expected.size() - written);
  }
  for (ssize_t got; (got = ::recv(fds[1], chunk, sizeof chunk, 0)) > 0;)
    received.append(chunk, static_cast<std::size_t>(got));
  EXPECT_EQ(received, expected);
  EXPECT_EQ(written, expected.size());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(OutputQueueTest, APeerThatIsGoneFailsTheFlushAndDropsWhatWasQueued) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ::close(fds[1]);
  OutputQueue queue;
  queue.append(std::string(1000, 'x'));
  std::size_t written = 0;
  EXPECT_EQ(queue.flush(fds[0], written), OutputQueue::Flush::failed);
  EXPECT_EQ(queue.unsentBytes(), 0u);
  EXPECT_FALSE(queue.writing());
  ::close(fds[0]);
}

// The budget asks for a trim once per burst: when what it holds falls back after passing the
// size worth trimming for, not for every small reply, nor twice for one burst.
TEST(ReplyBudgetTest, AsksForATrimOnceWhenABurstHasGone) {
  ReplyBudget budget;
  budget.hold(ReplyBudget::kTrimBelow / 2);
  EXPECT_FALSE(budget.release(ReplyBudget::kTrimBelow / 2)) << "no burst, no trim";

  budget.hold(ReplyBudget::kTrimAfter);
  EXPECT_FALSE(budget.release(ReplyBudget::kTrimAfter / 2)) << "still holding much";
  EXPECT_TRUE(budget.release(ReplyBudget::kTrimAfter / 2));
  budget.hold(100);
  EXPECT_FALSE(budget.release(100)) << "the burst was trimmed for already";
}

}  // namespace
