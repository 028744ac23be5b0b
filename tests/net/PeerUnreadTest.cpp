#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "QuorlinAgent/net/PeerUnread.h"
#include "QuorlinAgent/platform/FileDescriptor.h"

using namespace quorlin::net;
using quorlin::platform::FileDescriptor;

namespace {

struct Ends {
  FileDescriptor writer;
  FileDescriptor reader;
};

Ends unixPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// A loopback TCP connection: the accepted side writes, the connecting side reads.
Ends tcpPair() {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return {};
  FileDescriptor reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(reader.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return {FileDescriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)), std::move(reader)};
}

// Every byte the peer reads shows, not only whole pieces of what was sent: a peer that takes a
// few hundred bytes at a time out of a large reply is seen taking them.
TEST(PeerUnreadTest, CountsWhatThePeerHasNotReadByTheByte) {
  struct Case {
    const char* name;
    Ends (*connect)();
  };
  for (const Case& c : {Case{"unix", unixPair}, Case{"tcp", tcpPair}}) {
    SCOPED_TRACE(c.name);
    Ends ends = c.connect();
    ASSERT_TRUE(ends.writer && ends.reader);
    EXPECT_EQ(unreadByPeer(ends.writer.get()), 0u);
    const std::string reply(100'000, 'r');
    ASSERT_EQ(::send(ends.writer.get(), reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    char taken[400];
    std::size_t read = 0;
    for (int i = 0; i < 3; ++i) {
      ssize_t count = ::recv(ends.reader.get(), taken, sizeof taken, MSG_WAITALL);
      ASSERT_EQ(count, static_cast<ssize_t>(sizeof taken));
      read += sizeof taken;
      EXPECT_EQ(unreadByPeer(ends.writer.get()), reply.size() - read);
    }
  }
}

TEST(PeerUnreadTest, NothingForASocketWithoutAPeer) {
  FileDescriptor unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(unreadByPeer(unconnected.get()), std::nullopt);
  EXPECT_EQ(unreadByPeer(-1), std::nullopt);
}

}  // namespace
