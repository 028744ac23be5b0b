// A peer that shut its side and then went, driven step by step: the test plays the loop's thread,
// the protocol that sets one request off per line, and the worker whose reply is the first write
// to fail, so that the write fails before the loop has seen the hang-up, as it may when a worker
// answers first.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/net/ConnectionTable.h"
#include "QuorlinAgent/net/ListenerLoop.h"
#include "net/OnePeerTable.h"

using namespace quorlin::net;
using quorlin::platform::FileDescriptor;

namespace {

class ConnectionTableGonePeerTest : public ::testing::Test, protected OnePeerTable {
 protected:
  ConnectionTableGonePeerTest() : OnePeerTable(limits()) {}

  // One request in flight at a time: the lines behind it wait in the input for their turn.
  static ConnectionTable::Limits limits() {
    ConnectionTable::Limits limits;
    limits.maxRequestsInFlight = 1;
    return limits;
  }

  // A worker runs the request to its end, its reply queued.
  void runs(const std::shared_ptr<DispatchedRequest>& request) {
    ASSERT_EQ(table.beginRun(request), ConnectionTable::Start::run);
    table.queue(id, false, "done\n");
    table.finishRequest(request);
  }
};

// The peer sends three lines, shuts its side and closes while the first runs; the reply to it is
// the write that fails. The lines waiting for their turn are still the peer's: the connection goes
// on reading for a peer that has gone, rather than being retired with them, hands them to the
// protocol one at a time as each finishes, until every one has run.
TEST_F(ConnectionTableGonePeerTest, AWriteFailingAfterThePeerShutItsSideAndWentLeavesItsWaitingLinesToRun) {
  const std::string lines = "a\nb\nc\n";
  ASSERT_EQ(::send(peer.get(), lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
  ::shutdown(peer.get(), SHUT_WR);
  auto first = loopReads();
  ASSERT_EQ(first.size(), 1u);
  StreamConnection* connection = table.find(id);
  char end;
  ASSERT_EQ(::recv(connection->fd.get(), &end, 1, 0), 0);
  std::vector<std::shared_ptr<DispatchedRequest>> parked;
  ASSERT_TRUE(table.streamEnded(*connection, false, parked)) << "the connection closed with its lines owed";

  peer = FileDescriptor();
  runs(first.front());

  ASSERT_EQ(table.find(id), connection) << "the connection closed with lines of its peer unrun";
  EXPECT_TRUE(connection->peerGone);
  for (const char* line : {"b", "c"}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(table.takeResumes(), std::vector<ConnectionID>{id}) << "the lines waiting are never handed over";
    ASSERT_TRUE(table.resumeBegins(id));
    auto next = loopReads();
    table.resumeEnds(id);
    ASSERT_EQ(next.size(), 1u) << "the line cannot run";
    runs(next.front());
  }
  EXPECT_TRUE(connection->input.empty());
  EXPECT_TRUE(table.takeResumes().empty());
}

}  // namespace
