#include "QuorlinAgent/platform/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorlin::platform {
namespace {

// A pipe whose write end goes to the owner under test; the read end, kept here, tells whether
// that write end is still open anywhere (a read waits for data) or closed (end of file).
class WatchedPipe {
 public:
  WatchedPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    readEnd_.reset(fds[0]);
    writeEnd_ = fds[1];
  }
  int writeEnd() const { return writeEnd_; }
  bool writeEndOpen() const {
    char byte;
    ssize_t got = ::read(readEnd_.get(), &byte, 1);
    return got < 0 && errno == EAGAIN;
  }

 private:
  FileDescriptor readEnd_;
  int writeEnd_ = -1;
};

TEST(FileDescriptorTest, DestructionClosesTheDescriptor) {
  WatchedPipe pipe;
  {
    FileDescriptor owner(pipe.writeEnd());
    EXPECT_TRUE(owner);
    EXPECT_TRUE(pipe.writeEndOpen());
  }
  EXPECT_FALSE(pipe.writeEndOpen());
}

TEST(FileDescriptorTest, MovingHandsOverOwnershipAndClosesWhatTheTargetHeld) {
  WatchedPipe first, second;
  FileDescriptor source(first.writeEnd());
  FileDescriptor moved(std::move(source));
  EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move): the moved-from state is the case
  EXPECT_EQ(source.get(), -1);
  EXPECT_EQ(moved.get(), first.writeEnd());
  EXPECT_TRUE(first.writeEndOpen());

  FileDescriptor target(second.writeEnd());
  target = std::move(moved);
  EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move): the moved-from state is the case
  EXPECT_EQ(target.get(), first.writeEnd());
  EXPECT_TRUE(first.writeEndOpen());
  EXPECT_FALSE(second.writeEndOpen());

  auto& self = target;
  target = std::move(self);
  EXPECT_EQ(target.get(), first.writeEnd());
  EXPECT_TRUE(first.writeEndOpen());
}

TEST(FileDescriptorTest, ReleaseGivesUpOwnershipWithoutClosing) {
  WatchedPipe pipe;
  int released = -1;
  {
    FileDescriptor owner(pipe.writeEnd());
    released = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(released, pipe.writeEnd());
  EXPECT_TRUE(pipe.writeEndOpen());
  ::close(released);
}

TEST(FileDescriptorTest, ResetClosesTheOldDescriptorAndOwnsTheNew) {
  WatchedPipe first, second;
  FileDescriptor owner(first.writeEnd());
  owner.reset(second.writeEnd());
  EXPECT_FALSE(first.writeEndOpen());
  EXPECT_TRUE(second.writeEndOpen());
  owner.reset();
  EXPECT_FALSE(owner);
  EXPECT_FALSE(second.writeEndOpen());
}

TEST(FileDescriptorTest, CloseReportsTheOutcomeAndLeavesTheOwnerEmpty) {
  WatchedPipe pipe;
  FileDescriptor owner(pipe.writeEnd());
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner);
  EXPECT_FALSE(pipe.writeEndOpen());
  EXPECT_EQ(owner.close(), 0);  // nothing left to close
}

TEST(FileDescriptorTest, CloseDescriptorPassesOnTheErrorOfAFailedClose) {
  EXPECT_EQ(closeDescriptor(-1), 0);
  // A number far above any this process has open.
  EXPECT_EQ(closeDescriptor(1 << 20), EBADF);
}

}  // namespace
}  // namespace quorlin::platform
