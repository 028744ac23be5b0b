/*
 * Checks the Unix socket helpers against limits set by the platform: unixSocketAddress must fill a
 * sockaddr_un only when the path and its terminating zero fit in sun_path, and peerUserID must
 * report the effective user at the other end of a socket pair and nothing for a pipe.
 */
#include "QuorlinAgent/platform/UnixSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::platform {
namespace {

TEST(UnixSocketTest, AddressHoldsThePathOnlyWhenItFits) {
  // So a path of kRoom - 1 characters is the longest that fits, and one more is refused.
  constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path);  // the terminating zero included
  struct Case {
    std::string path;
    bool fits;
  } cases[] = {
      {"/run/user/1000/quorlin/agent.sock", true},
      {"/" + std::string(kRoom - 2, 'a'), true},
      {"/" + std::string(kRoom - 1, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto address = unixSocketAddress(c.path);
    ASSERT_EQ(address.has_value(), c.fits) << c.path.size();
    if (!address) continue;
    EXPECT_EQ(address->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(address->sun_path), c.path);
  }
}

TEST(UnixSocketTest, PeerUserIsTheKernelsAnswerOrNothing) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  FileDescriptor one(pair[0]), other(pair[1]);
  EXPECT_EQ(peerUserID(one.get()), ::geteuid());

  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  FileDescriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  EXPECT_EQ(peerUserID(readEnd.get()), std::nullopt);
}

}  // namespace
}  // namespace quorlin::platform
