#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "QuorlinAgent/net/ConnectionTable.h"
#include "QuorlinAgent/net/ListenerLoop.h"

namespace quorlin::net {

// A connection table with one connection admitted, the near end of a socket pair whose far end
// (`peer`) the test writes to and reads from. The test's thread plays the loop's: it makes the
// moves only the loop makes.
struct OnePeerTable {
  explicit OnePeerTable(const ConnectionTable::Limits& limits) : table{loop, limits, ConnectionDeadlines({}), nullptr} {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    id = table.admit(platform::FileDescriptor(ends[0]), ListenerClock::now());
    peer = platform::FileDescriptor(ends[1]);
  }

  ListenerLoop loop;
  ListenerLoop::PlayedTurn turn{loop};
  ConnectionTable table;
  ConnectionID id = 0;
  platform::FileDescriptor peer;
  RequestKey nextKey = 1;
};

}  // namespace quorlin::net
