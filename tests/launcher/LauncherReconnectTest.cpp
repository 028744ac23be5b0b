#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;

const std::string kConnected1 = "launcher: connected (gen 1)\n";
const std::string kDropped1 = "launcher: connection dropped (gen 1) \u2014 reconnecting\u2026\n";
const std::string kConnected2 = "launcher: connected (gen 2)\n";

std::string request(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/list\"}\n";
}

std::string reply(int id) { return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n"; }

// The agent quits, which closes its connections and removes its socket, and later starts again.
class LauncherReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    home.makeContainer();
    listener.emplace(home.socketPath());
    launcher.emplace(LauncherProcess::Options{home.childEnvironment()});
    first = listener->accept();
    ASSERT_TRUE(first);
    ASSERT_TRUE(launcher->waitForError(kConnected1));
  }

  // Listener first: a launcher quick to reconnect would otherwise reach the old listener.
  void agentQuits() {
    listener.reset();
    first->close();
  }

  TemporaryHome home;
  std::optional<UnixListener> listener;
  std::optional<LauncherProcess> launcher;
  std::optional<ServerConnection> first;
};

TEST_F(LauncherReconnect, AgentThatComesBackGetsANewConnectionAndRelayingGoesOn) {
  ASSERT_TRUE(launcher->write(request(1)));
  ASSERT_EQ(first->read(request(1).size()), request(1));
  ASSERT_TRUE(first->write(reply(1)));
  ASSERT_EQ(launcher->read(reply(1).size()), reply(1));

  agentQuits();
  ASSERT_TRUE(launcher->waitForError(kDropped1));
  // Sent while no agent is there: it waits for the next connection.
  ASSERT_TRUE(launcher->write(request(2)));

  listener.emplace(home.socketPath());
  auto second = listener->accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read(request(2).size()), request(2));
  ASSERT_TRUE(second->write(reply(2)));
  EXPECT_EQ(launcher->read(reply(2).size()), reply(2));
  EXPECT_EQ(launcher->errorText(), kConnected1 + kDropped1 + kConnected2);
}

// The agent goes away in the middle of a send that it was not reading. The send fails while the
// read side sees the end of the same connection; only one of them may reconnect, and what the
// client wrote from the failed chunk on arrives on the next connection in order, nothing lost
// in between and nothing twice.
TEST_F(LauncherReconnect, InputBehindAFailedSendArrivesInOrderOnTheNextConnection) {
  std::string input;
  for (int id = 0; input.size() < 4 * 1024 * 1024; ++id) input += request(id);
  // Fills the pipe and the socket's buffers until the launcher's send blocks.
  std::size_t written = launcher->writeSome(input, std::chrono::milliseconds(500));
  ASSERT_LT(written, input.size());
  agentQuits();
  ASSERT_TRUE(launcher->waitForError(kDropped1));

  listener.emplace(home.socketPath());
  auto second = listener->accept();
  ASSERT_TRUE(second);
  // The rest of the input goes in while the new agent reads, as a client keeps writing.
  std::thread writer([&] { written += launcher->writeSome(std::string_view(input).substr(written), kPatience); });
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline &&
         (received.empty() || !std::string_view(input).ends_with(received)))
    received += second->read(input.size(), std::chrono::milliseconds(50));
  writer.join();
  ASSERT_EQ(written, input.size());
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(std::string_view(input).ends_with(received)) << "bytes lost, doubled or out of order";
  EXPECT_EQ(launcher->errorText(), kConnected1 + kDropped1 + kConnected2);
}

// A client gives up on a request the launcher holds while no agent listens: its cancel, written
// later, reaches the next agent in the same send as the request, so that the agent sees it
// before it could start the request.
TEST_F(LauncherReconnect, WhatFollowsAHeldRequestGoesInTheSameSendOnTheNextConnection) {
  const std::string cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"timed out"}})"
      "\n";
  agentQuits();
  ASSERT_TRUE(launcher->waitForError(kDropped1));
  ASSERT_TRUE(launcher->write(request(2)));
  ASSERT_TRUE(launcher->waitUntilInputTaken());  // held by the launcher now
  ASSERT_TRUE(launcher->write(cancel));

  listener.emplace(home.socketPath());
  auto second = listener->accept();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->read(request(2).size()), request(2));
  // Already there with it: not a send of its own that follows.
  EXPECT_EQ(second->read(cancel.size(), Timeout(0)), cancel);
}

TEST_F(LauncherReconnect, EndOfInputWhileReconnectingExitsZero) {
  agentQuits();
  ASSERT_TRUE(launcher->waitForError(kDropped1));
  launcher->closeInput();
  EXPECT_EQ(launcher->waitForExit(), 0);
  EXPECT_EQ(launcher->errorText(), kConnected1 + kDropped1);
}

}  // namespace
}  // namespace quorlin::launcher_test
