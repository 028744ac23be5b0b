#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "QuorlinAgent/platform/Json.h"
#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "quorlin-mcp-launcher/LauncherTexts.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using platform::Json;
using quorlin::testing::TemporaryHome;

const std::string kConnected1 = "launcher: connected (gen 1)\n";
const std::string kDropped1 = "launcher: connection dropped (gen 1) \u2014 reconnecting\u2026\n";
const std::string kConnected2 = "launcher: connected (gen 2)\n";

std::string request(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/list\"}\n";
}

std::string reply(int id) { return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n"; }

// What the launcher answers a request whose connection ended before its answer came.
std::string endedAnswer(std::string_view idText) {
  return R"({"error":{"code":-32603,"message":")" + std::string(launcher::texts::connectionEndedBeforeAnswer) +
         R"("},"id":)" + std::string(idText) + ",\"jsonrpc\":\"2.0\"}\n";
}

// A line of some 1.7 KB, the size of an item a client adds.
std::string addItem(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"gravellion_add_item\",\"arguments\":{\"text\":\"" +
         std::string(1650, 'i') + "\"}}}\n";
}

// The id of each line, whole lines only: those the agent answers.
std::vector<int> idsOfLines(std::string_view lines) {
  std::vector<int> ids;
  for (std::size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
    std::size_t at = lines.substr(0, end).find("\"id\":");
    ids.push_back(at == std::string_view::npos ? -1 : std::atoi(lines.data() + at + 5));
  }
  return ids;
}

std::string repliesTo(std::string_view lines) {
  std::string replies;
  for (int id : idsOfLines(lines)) replies += reply(id);
  return replies;
}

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

// The agent ends the connection in the middle of a large chunk the way it does at its cap or when
// it stops: it stops taking input, answers every line it had taken and closes. Those lines are
// not sent again; the next connection gets the rest from the first line not taken whole, and the
// client gets each answer once, the old connection's relayed while the new one is in use.
TEST_F(LauncherReconnect, LinesTheAgentTookBeforeEndingTheConnectionAreAnsweredThereAndNotSentAgain) {
  constexpr int kLines = 300;
  std::string input;
  for (int id = 1; id <= kLines; ++id) input += addItem(id);
  std::thread writer([&] { EXPECT_TRUE(launcher->write(input)); });
  std::string firstTook = first->read(100'000);
  first->stopTakingInput();
  firstTook += first->read(input.size());
  ASSERT_TRUE(std::string_view(input).starts_with(firstTook));
  ASSERT_TRUE(launcher->waitForError(kDropped1));

  auto second = listener->accept();
  ASSERT_TRUE(second);
  std::size_t firstWhole = firstTook.rfind('\n') + 1;
  std::string secondGot = second->read(input.size() - firstWhole);
  EXPECT_EQ(secondGot.size(), input.size() - firstWhole) << "the first connection's lines went again";
  EXPECT_TRUE(secondGot == std::string_view(input).substr(firstWhole)) << "not the lines the first did not take";
  EXPECT_EQ(second->read(1, Timeout(0)), "");
  writer.join();

  ASSERT_TRUE(first->write(repliesTo(firstTook)));
  first->close();
  ASSERT_TRUE(second->write(repliesTo(secondGot)));
  std::string output = launcher->read(repliesTo(input).size());
  std::map<int, int> answers;
  for (int id : idsOfLines(output)) ++answers[id];
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kLines));
  for (auto [id, count] : answers) EXPECT_EQ(count, 1) << "answers to " << id;
  EXPECT_EQ(launcher->errorText(), kConnected1 + kDropped1 + kConnected2);
}

// The agent closes the connection while the client is in the middle of a line: it dropped that
// line's beginning unread, so the next connection gets the line whole when the client ends it.
TEST_F(LauncherReconnect, LineBegunOnAConnectionThatEndedGoesWholeOnTheNextOne) {
  const std::string line = request(2);
  const std::size_t half = line.size() / 2;
  ASSERT_TRUE(launcher->write(request(1) + line.substr(0, half)));
  ASSERT_EQ(first->read(request(1).size() + half), request(1) + line.substr(0, half));
  ASSERT_TRUE(first->write(reply(1)));
  agentQuits();
  ASSERT_TRUE(launcher->waitForError(kDropped1));
  EXPECT_EQ(launcher->read(reply(1).size()), reply(1));

  listener.emplace(home.socketPath());
  auto second = listener->accept();
  ASSERT_TRUE(second);
  ASSERT_TRUE(launcher->waitForError(kConnected2));
  ASSERT_TRUE(launcher->write(line.substr(half)));
  EXPECT_EQ(second->read(line.size()), line);
}

// A killed agent leaves the reply it was writing unfinished: the client never sees that part, so
// the next connection's replies are lines of their own, and the request it was answering gets the
// launcher's answer instead.
TEST_F(LauncherReconnect, ReplyCutOffByItsConnectionsEndIsNotWritten) {
  ASSERT_TRUE(launcher->write(request(1) + request(2)));
  ASSERT_EQ(first->read(2 * request(1).size()), request(1) + request(2));
  ASSERT_TRUE(first->write(reply(1) + reply(2).substr(0, 12)));
  agentQuits();
  ASSERT_TRUE(launcher->waitForError(kDropped1));
  EXPECT_EQ(launcher->read(reply(1).size() + endedAnswer("2").size()), reply(1) + endedAnswer("2"));

  listener.emplace(home.socketPath());
  auto second = listener->accept();
  ASSERT_TRUE(second);
  ASSERT_TRUE(launcher->write(request(3)));
  ASSERT_EQ(second->read(request(3).size()), request(3));
  ASSERT_TRUE(second->write(reply(3)));
  EXPECT_EQ(launcher->read(reply(3).size()), reply(3));
}

// The connection ends (the agent gave up on a client that read too slowly, or was killed) while
// requests it took are unanswered: each gets one answer from the launcher saying it may have run,
// and nothing else does: not what was answered, not a notification, not a request the client
// cancelled, not the line the connection took only part of (the next connection gets it whole).
TEST_F(LauncherReconnect, RequestsAnEndedConnectionNeverAnsweredGetTheLaunchersAnswerOnce) {
  const std::string cancel3 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"
                              "\n";
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                   "\n";
  const std::string stringID = R"({"jsonrpc":"2.0","id":"a\u002d1","method":"ping"})"
                               "\n";
  const std::string half = request(6).substr(0, 20);
  const std::string calls = request(1) + request(2) + stringID + request(3);
  const std::string rest = cancel3 + notification + request(4) + request(5) + half;
  // The cancel goes once the connection has read its call: the launcher may still be holding its
  // input for a moment after it says it connected, and a cancel read into the hold takes its call
  // out, so that neither reaches the agent.
  ASSERT_TRUE(launcher->write(calls));
  ASSERT_EQ(first->read(calls.size()), calls);
  ASSERT_TRUE(launcher->write(rest));
  ASSERT_EQ(first->read(rest.size()), rest);
  ASSERT_TRUE(first->write(reply(4) + reply(1)));
  agentQuits();
  ASSERT_TRUE(launcher->waitForError(kDropped1));

  std::string output = launcher->read(reply(4).size() + reply(1).size() + endedAnswer("2").size() +
                                      endedAnswer("5").size() + endedAnswer(R"("a\u002d1")").size());
  std::map<std::string, int> answers;
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    Json answer = Json::parse(output.substr(start, end - start));  // every line whole JSON
    ++answers[answer["id"].dump()];
    if (answer.contains("error")) {
      EXPECT_EQ(answer["error"]["code"], -32603);
      EXPECT_EQ(answer["error"]["message"], std::string(launcher::texts::connectionEndedBeforeAnswer));
    }
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"4", 1}, {"5", 1}, {"\"a-1\"", 1}})) << output;

  listener.emplace(home.socketPath());
  auto second = listener->accept();
  ASSERT_TRUE(second);
  ASSERT_TRUE(launcher->write(request(6).substr(half.size())));
  EXPECT_EQ(second->read(request(6).size()), request(6));
  ASSERT_TRUE(second->write(reply(6)));
  EXPECT_EQ(launcher->read(reply(6).size() + 1, Timeout(2000)), reply(6)) << "a second answer came";
}

// The input ends while a connection the agent is ending still owes a reply: the launcher waits
// for it too, not only for the connection in use.
TEST_F(LauncherReconnect, AfterTheInputEndsEveryConnectionStillOpenIsRelayedUntilTheAgentClosesIt) {
  ASSERT_TRUE(launcher->write(request(1)));
  ASSERT_EQ(first->read(request(1).size()), request(1));
  first->stopTakingInput();
  ASSERT_TRUE(launcher->write(request(2)));
  auto second = listener->accept();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->read(request(2).size()), request(2));

  launcher->closeInput();
  ASSERT_TRUE(second->waitForEnd());
  ASSERT_TRUE(second->write(reply(2)));
  second->close();
  ASSERT_TRUE(first->write(reply(1)));
  first->close();
  // Two connections, two receiving threads: either reply may come first.
  std::string output = launcher->read(reply(2).size() + reply(1).size() + 1);
  EXPECT_TRUE(output == reply(2) + reply(1) || output == reply(1) + reply(2)) << output;
  EXPECT_EQ(launcher->waitForExit(), 0);
  EXPECT_EQ(launcher->errorText(), kConnected1 + kDropped1 + kConnected2);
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
