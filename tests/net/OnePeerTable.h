#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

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

  // The loop's read of what the peer sent, if any; the protocol then sets off a request for each
  // line, holding the line, until the connection refuses one, which waits in the input for its
  // turn.
  std::vector<std::shared_ptr<DispatchedRequest>> loopReads() {
    StreamConnection* connection = table.find(id);
    if (!connection) return {};
    char bytes[4096];
    ssize_t count = ::recv(connection->fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (count > 0 && table.noteRead(*connection, static_cast<std::size_t>(count), ListenerClock::now()))
      connection->input.append(bytes, static_cast<std::size_t>(count));
    std::vector<std::shared_ptr<DispatchedRequest>> started;
    for (std::size_t end; (end = connection->input.find('\n')) != std::string::npos;) {
      auto request = table.startRequest(
          id, nextKey++, [] {}, {}, {}, RequestEffect::mayChange, end + 1);
      if (!request) break;
      started.push_back(request);
      connection->input.erase(0, end + 1);
    }
    table.apply(*connection, ReadOutcome::keepReading, ListenerClock::now());
    return started;
  }

  ListenerLoop loop;
  ListenerLoop::PlayedTurn turn{loop};
  ConnectionTable table;
  ConnectionID id = 0;
  platform::FileDescriptor peer;
  RequestKey nextKey = 1;
};

}  // namespace quorlin::net
