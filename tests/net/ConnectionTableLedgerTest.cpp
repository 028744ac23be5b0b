// What a connection holds counts in its listener's ledger from the moment it is held until it is let
// go, whatever state the connection moves through: driven step by step, the test playing the loop's
// thread, the protocol that sets one request off per line, and the worker.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/net/ConnectionTable.h"
#include "net/OnePeerTable.h"

using namespace quorlin::net;
using quorlin::platform::FileDescriptor;

namespace {

class ConnectionTableLedgerTest : public ::testing::Test, protected OnePeerTable {
 protected:
  ConnectionTableLedgerTest() : OnePeerTable(limits()) {}

  static ConnectionTable::Limits limits() {
    ConnectionTable::Limits limits;
    limits.maxConnections = 1;
    limits.maxRequestsInFlight = 2;
    limits.answersWhileDraining = true;
    limits.maxDepartedDescriptors = 4;
    return limits;
  }

  void peerSends(const std::string& bytes) {
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The ledger is what every connection holds, counted afresh, and that is `expected`.
  void expectHeld(const Holdings& expected) {
    EXPECT_EQ(table.ledger(), table.countHoldings()) << "the ledger lost count of what is held";
    Holdings held = table.ledger();
    EXPECT_EQ(held.descriptors, expected.descriptors);
    EXPECT_EQ(held.departedDescriptors, expected.departedDescriptors);
    EXPECT_EQ(held.inputBytes, expected.inputBytes);
    EXPECT_EQ(held.unstartedBytes, expected.unstartedBytes);
    EXPECT_EQ(held.unsentBytes, expected.unsentBytes);
  }

  static Holdings holding(std::size_t descriptors, std::size_t departed, std::size_t input, std::size_t unstarted,
                          std::size_t unsent = 0) {
    return {descriptors, departed, input, unstarted, unsent};
  }
};

// A peer that is there, then gone with requests it dispatched not started, then read to its end: what
// it dispatched before it went stays counted until it starts, its descriptor until it is closed.
TEST_F(ConnectionTableLedgerTest, WhatAPeerDispatchedBeforeItWentCountsUntilItStarts) {
  expectHeld(holding(1, 0, 0, 0));
  peerSends("aaaa\nbbbbbb\ncc");
  auto started = loopReads();
  ASSERT_EQ(started.size(), 2u);
  expectHeld(holding(1, 0, 2, 12));

  ASSERT_EQ(table.beginRun(started[0]), ConnectionTable::Start::run);
  expectHeld(holding(1, 0, 2, 7));

  peer = FileDescriptor();
  StreamConnection* connection = table.find(id);
  std::vector<std::shared_ptr<DispatchedRequest>> parked;
  ASSERT_TRUE(table.hungUp(*connection, parked));
  expectHeld(holding(1, 1, 2, 7));

  char end;
  ASSERT_EQ(::recv(connection->fd.get(), &end, 1, 0), 0);
  ASSERT_TRUE(table.streamEnded(*connection, false, parked));
  expectHeld(holding(0, 0, 2, 7));

  table.finishRequest(started[0]);
  ASSERT_EQ(table.beginRun(started[1]), ConnectionTable::Start::run);
  expectHeld(holding(0, 0, 2, 0));
  table.finishRequest(started[1]);
  table.close(id);
  expectHeld(holding(0, 0, 0, 0));
}

// A connection that gives way at the cap keeps its descriptor while what its peer sent is answered:
// it no longer counts as a place, but its descriptor is one of the departed, and its lines count.
TEST_F(ConnectionTableLedgerTest, AConnectionThatGaveWayKeepsItsDescriptorAndItsLinesCounted) {
  peerSends("aaaa\n");
  table.evict(id);
  ASSERT_NE(table.find(id), nullptr) << "closed with a line of its peer unread";
  expectHeld(holding(1, 1, 0, 0));
  auto started = loopReads();
  ASSERT_EQ(started.size(), 1u);
  expectHeld(holding(1, 1, 0, 5));
  ASSERT_EQ(table.beginRun(started[0]), ConnectionTable::Start::run);
  table.queue(id, false, "done\n");
  table.finishRequest(started[0]);
  expectHeld(holding(1, 1, 0, 0));
}

// At the stop's bound the requests not started are cut: what they held goes; a reply its peer does
// not take stays counted as unsent, and goes with the connection.
TEST_F(ConnectionTableLedgerTest, TheStopsCutLetsGoOfWhatItsRequestsHeldAndTheOutputStaysCounted) {
  peerSends("aaaa\nbbbb\n");
  auto started = loopReads();
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(table.beginRun(started[0]), ConnectionTable::Start::run);
  // More than the socket takes at once: the rest waits, unsent.
  table.queue(id, false, std::string(4 << 20, 'r'));
  Holdings before = table.ledger();
  EXPECT_GT(before.unsentBytes, 0u);
  EXPECT_EQ(before.unstartedBytes, 5u);
  table.drain();
  auto cut = table.cut();
  EXPECT_EQ(table.ledger(), table.countHoldings());
  EXPECT_EQ(table.ledger().unstartedBytes, 0u);
  EXPECT_EQ(table.ledger().unsentBytes, before.unsentBytes);
  table.finishRequest(started[0]);
  table.close(id);
  expectHeld(holding(0, 0, 0, 0));
}

}  // namespace
