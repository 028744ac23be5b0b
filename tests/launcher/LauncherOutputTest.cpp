#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "quorlin-mcp-launcher/LauncherTexts.h"
#include "quorlin-mcp-launcher/LineOutput.h"
#include "quorlin-mcp-launcher/SocketProxy.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;

using namespace std::chrono_literals;

const std::string kConnected = "launcher: connected (gen 1)\n";
const std::string kRequest = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";

class LauncherOutput : public ::testing::Test {
 protected:
  void start(bool outputClosedAtStart) {
    home.makeContainer();
    listener.emplace(home.socketPath());
    launcher.emplace(LauncherProcess::Options{home.childEnvironment(), outputClosedAtStart});
    connection = listener->accept();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(launcher->waitForError(kConnected));
  }

  TemporaryHome home;
  std::optional<UnixListener> listener;
  std::optional<LauncherProcess> launcher;
  std::optional<ServerConnection> connection;
};

// The client closes its end of our output. Writes fail from then on; the replies are lost but
// the launcher neither ends nor burns processor time, and requests still reach the agent.
TEST_F(LauncherOutput, ClosedOutputDoesNotMakeItSpin) {
  start(false);
  ASSERT_TRUE(connection->write("{\"id\":0}\n"));
  ASSERT_EQ(launcher->read(9), "{\"id\":0}\n");
  launcher->closeOutput();

  auto before = launcher->cpuTime();
  auto wallStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(connection->write(std::string(64 * 1024, 'r') + "\n"));
  ASSERT_TRUE(launcher->write(kRequest));
  ASSERT_EQ(connection->read(kRequest.size()), kRequest);
  // Leaves the launcher a stretch of time in which a spinning thread would show.
  EXPECT_EQ(launcher->waitForExit(1s), std::nullopt);
  auto wall = std::chrono::steady_clock::now() - wallStart;
  auto used = launcher->cpuTime() - before;
  EXPECT_LT(used * 4, wall) << "used " << used.count() << " ms of processor time";
  EXPECT_EQ(launcher->errorText(), kConnected);
}

// An answer longer than the longest line held whole goes out as it comes. When its connection
// ends before its line feed, nothing written after could make what went out JSON: the launcher
// ends its output there and says why, so the client sees its server's stream end, with no line
// feed closing the cut answer and no answer of the launcher's for the same request.
TEST_F(LauncherOutput, AnswerPastTheLongestHeldLineCutOffEndsTheOutput) {
  start(false);
  const std::string second = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\"}\n";
  const std::string reply = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  const std::string cut = "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
                          std::string(launcher::LineOutput::kLongestHeld + (1 << 20), 'x');
  ASSERT_TRUE(launcher->write(kRequest + second));
  ASSERT_EQ(connection->read(kRequest.size() + second.size()), kRequest + second);
  std::thread agent([&] {
    EXPECT_TRUE(connection->write(reply + cut));
    connection->close();
  });
  // One byte more than came: a line feed, or anything after the cut, shows.
  std::string output = launcher->read(reply.size() + cut.size() + 1);
  agent.join();
  EXPECT_TRUE(output == reply + cut) << output.size() << " bytes; after the cut: "
                                     << output.substr(std::min(output.size(), reply.size() + cut.size()));
  EXPECT_EQ(launcher->waitForExit(), launcher::SocketProxy::kExitAnswerCutOff);
  EXPECT_EQ(launcher->errorText(), kConnected + std::string(launcher::texts::answerCutOff) + "\n");
}

// Started with no standard output at all: the connection must not end up on descriptor 1, where
// the agent's replies would be written back to the agent.
TEST_F(LauncherOutput, MissingOutputDescriptorDoesNotSendRepliesBackToTheAgent) {
  start(true);
  ASSERT_TRUE(connection->write("{\"id\":0}\n"));
  ASSERT_TRUE(launcher->write(kRequest));
  EXPECT_EQ(connection->read(kRequest.size()), kRequest);
  EXPECT_EQ(connection->read(9, 1s), "");
  EXPECT_EQ(launcher->errorText(), kConnected);
}

}  // namespace
}  // namespace quorlin::launcher_test
