#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/TransportTexts.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"
#include "mcp/TransportTestServer.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::mcp;
using namespace quorlin::testing;
using quorlin::platform::Error;
using quorlin::platform::Json;

namespace {

std::string initialize(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize"})";
}
std::string initializeReply(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
         R"("serverInfo":{"name":"QuorlinAgent","version":"0.1.0"}}})";
}
std::string callTool(int id, const std::string& name) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"("}})";
}
std::string errorReply(long long code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
         quorlin::platform::writeJson(Json(message)) + R"(},"id":null,"jsonrpc":"2.0"})";
}
std::string parseError(const std::string& message) { return errorReply(-32700, message); }
// What a stopping transport owes the requests of a connection that still waits for replies.
std::string stoppingReply(int id, std::string_view message) {
  return R"({"error":{"code":-32603,"message":)" + quorlin::platform::writeJson(Json(std::string(message))) +
         R"(},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}
std::string readerText(std::string_view bytes) {
  try {
    quorlin::platform::readJson(bytes);
  } catch (const Error& error) {
    return error.message();
  }
  return "(reader accepted it)";
}

std::string cancelOf(const std::string& requestID) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + requestID +
         R"(,"reason":"The client gave up"}})";
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// `lines` "echo" calls numbered from 1, each with an argument of `padding` (its reply as large),
// then the start of a "signal" call that never ends: what a client pipelines as a service stops.
std::string echoChunk(int lines, const std::string& padding) {
  std::string chunk;
  for (int id = 1; id <= lines; ++id)
    chunk += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"p":")" + padding + R"("}}})" + "\n";
  return chunk + callTool(lines + 1, "signal");
}

// The whole lines of `bytes`, without their line feeds.
std::vector<std::string> wholeLinesOf(std::string_view bytes) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = bytes.find('\n', at)) != std::string_view::npos; at = end + 1)
    lines.emplace_back(bytes.substr(at, end - at));
  return lines;
}

// How many times each id is answered, when every answer is a result (counted in `results` and
// shown to `onResult`) or the error of a stopping service that did not run it (or, with
// `cutAllowed`, that cut it at the bound before it stored anything).
std::map<int, int> answersByID(const std::vector<std::string>& answers, int& results,
                               const std::function<void(int id, const Json& reply)>& onResult = {},
                               bool cutAllowed = false) {
  std::map<int, int> times;
  results = 0;
  for (const auto& line : answers) {
    Json reply = quorlin::platform::readJson(line);
    int id = reply["id"].get<int>();
    ++times[id];
    if (!reply.contains("result")) {
      if (cutAllowed && line == stoppingReply(id, TransportTexts::cutBeforeStoring)) continue;
      EXPECT_EQ(line, stoppingReply(id, TransportTexts::notRunWhileStopping));
      continue;
    }
    ++results;
    if (onResult) onResult(id, reply);
  }
  return times;
}

class UnixSocketTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tools->release->open();
    if (transport) transport->stop();
  }

  void start(UnixSocketTransportLimits limits = {}) {
    transport = std::make_shared<UnixSocketTransport>(server, path, limits);
    transport->start();
  }

  SocketClient connect() {
    auto client = SocketClient::unix(path);
    EXPECT_TRUE(client.connected());
    return client;
  }

  TemporaryFolder folder;
  std::string path = (folder / "mcp.sock").string();
  std::shared_ptr<TransportTestTools> tools = std::make_shared<TransportTestTools>();
  std::shared_ptr<MCPServer> server = makeTransportTestServer(tools);
  std::shared_ptr<UnixSocketTransport> transport;
};

TEST_F(UnixSocketTransportTest, FramesRepliesOnePerRequestLine) {
  start();
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> replies;  // in any order
  };
  const std::vector<Case> cases = {
      {"line feed", {initialize(1) + "\n"}, {initializeReply(1)}},
      {"carriage return and line feed", {initialize(2) + "\r\n"}, {initializeReply(2)}},
      {"blank lines and two requests in one write",
       {"\n\r\n" + initialize(3) + "\n\n\r\n" + initialize(4) + "\r\n"},
       {initializeReply(3), initializeReply(4)}},
      {"request split over writes", {initialize(5).substr(0, 9), initialize(5).substr(9), "\n"}, {initializeReply(5)}},
      {"not JSON, then a request",
       {"hello\n" + initialize(6) + "\n"},
       {parseError(readerText("hello")), initializeReply(6)}},
      {"array", {"[]\n"}, {errorReply(-32600, "not a JSON object")}},
      {"empty object", {"{}\n"}, {errorReply(-32600, "missing jsonrpc/method")}},
      {"blanks only", {" \t \n"}, {parseError(readerText(" \t "))}},
      {"unknown method",
       {R"({"jsonrpc":"2.0","id":"x/y","method":"prompts/list"})"
        "\n"},
       {R"({"error":{"code":-32601,"message":"unknown method: prompts\/list"},"id":"x\/y","jsonrpc":"2.0"})"}},
  };
  auto client = connect();
  for (const auto& c : cases) {
    for (const auto& bytes : c.writes) client.write(bytes);
    EXPECT_EQ(sorted(client.readLines(c.replies.size())), sorted(c.replies)) << c.name;
  }
  // One connection served every case: undecodable lines leave it open.
  EXPECT_EQ(transport->currentActiveConnections(), 1);
}

TEST_F(UnixSocketTransportTest, RepliesFollowCompletionNotArrival) {
  start();
  auto client = connect();
  client.write(callTool(1, "slow") + "\n" + callTool(2, "echo") + "\n");
  auto first = client.readLines(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(R"("id":2)"), std::string::npos) << first[0];

  tools->release->open();
  EXPECT_EQ(
      client.readLines(1),
      std::vector<std::string>{
          R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"slow\":true}","type":"text"}],"isError":false}})"});
}

TEST_F(UnixSocketTransportTest, PipelinedLinesBeyondTheConnectionsShareAreAllAnswered) {
  start();
  auto client = connect();
  // More slow calls than a connection may have in flight: the rest wait in the buffer, unread
  // past, and each goes out as an earlier one finishes.
  std::string lines;
  std::vector<std::string> expected;
  for (int id = 1; id <= 40; ++id) {
    lines += callTool(id, "slow") + "\n";
    expected.push_back(
        R"({"id":)" + std::to_string(id) +
        R"(,"jsonrpc":"2.0","result":{"content":[{"text":"{\"slow\":true}","type":"text"}],"isError":false}})");
  }
  client.write(lines + initialize(41) + "\n");
  EXPECT_EQ(client.readFor(std::chrono::milliseconds(100)), "");
  tools->release->open();
  expected.push_back(initializeReply(41));
  EXPECT_EQ(sorted(client.readLines(41)), sorted(expected));
}

TEST_F(UnixSocketTransportTest, NotificationsAreHandledButNeverAnswered) {
  start();
  auto client = connect();
  client.write(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"signal"}})"
               "\n");
  ASSERT_TRUE(tools->signalled->wait());  // the server handled it

  client.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n" +
               initialize(7) + "\n");
  EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(7)});
  client.write(initialize(8) + "\n");
  EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(8)});
  EXPECT_EQ(client.readFor(std::chrono::milliseconds(50)), "");
}

TEST_F(UnixSocketTransportTest, UnfinishedLastLineAtTheEndOfTheStreamGetsNothing) {
  start();
  auto client = connect();
  ASSERT_TRUE(eventually([&] { return transport->currentActiveConnections() == 1; }));
  client.write(initialize(1));
  client.shutdownWrite();
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return transport->currentActiveConnections() == 0; }));
}

TEST_F(UnixSocketTransportTest, OversizedLineIsRefusedAndTheConnectionClosed) {
  UnixSocketTransportLimits limits;
  limits.maxLineBytes = initialize(1).size();
  start(limits);
  const std::string refusal = parseError("payload too large");
  struct Case {
    std::string name;
    std::string bytes;
    std::string reply;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"line of the largest size", initialize(1) + "\n", initializeReply(1), false},
      {"complete line one byte too long", initialize(10) + "\n" + initialize(2) + "\n", refusal, true},
      {"unfinished line already too long", std::string(limits.maxLineBytes + 2, '{'), refusal, true},
  };
  for (const auto& c : cases) {
    auto client = connect();
    client.write(c.bytes);
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{c.reply}) << c.name;
    bool closed = false;
    EXPECT_EQ(client.readFor(c.closes ? quorlin::testing::kPatience : std::chrono::milliseconds(50), &closed), "")
        << c.name;
    EXPECT_EQ(closed, c.closes) << c.name;
  }
}

TEST_F(UnixSocketTransportTest, StartReplacesALeftoverFileWithAPrivateSocket) {
  std::ofstream(path) << "left over";
  start();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  auto client = connect();
  client.write(initialize(1) + "\n");
  EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(1)});
}

TEST_F(UnixSocketTransportTest, StopEndsConnectionsAndRemovesTheFileOnce) {
  UnixSocketTransportLimits limits;
  limits.requests.drainBound = std::chrono::milliseconds(200);
  start(limits);
  auto idle = connect();
  auto waiting = connect();
  waiting.write(callTool(1, "slow") + "\n");
  ASSERT_TRUE(tools->slowStarted->wait());
  ASSERT_TRUE(eventually([&] { return transport->currentActiveConnections() == 2; }));

  transport->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(transport->currentActiveConnections(), 0);
  // The call still running at the bound is answered before its connection closes.
  struct Owed {
    SocketClient* client;
    std::string bytes;
  };
  for (auto& [client, bytes] :
       {Owed{&idle, ""}, Owed{&waiting, stoppingReply(1, TransportTexts::cutBeforeStoring) + "\n"}}) {
    bool closed = false;
    EXPECT_EQ(client->readUntilClosed(&closed), bytes);
    EXPECT_TRUE(closed);
  }

  // A second stop leaves alone whatever took the path since.
  std::ofstream(path) << "someone else's";
  transport->stop();
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Two agents on one container: the second start must not take the first one's live socket, and
// the first agent's stop must not remove a socket that another agent bound there since.
TEST_F(UnixSocketTransportTest, AnotherAgentsLiveSocketIsNeitherReplacedNorRemoved) {
  start();
  auto second = std::make_shared<UnixSocketTransport>(server, path);
  try {
    second->start();
    ADD_FAILURE() << "the second transport took the path";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), EADDRINUSE);
    EXPECT_NE(error.message().find(path), std::string::npos) << error.message();
  }
  auto first = connect();
  first.write(initialize(1) + "\n");
  EXPECT_EQ(first.readLines(1), std::vector<std::string>{initializeReply(1)});

  // The path now holds the socket of an agent that started after this one's file went away.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto later = std::make_shared<UnixSocketTransport>(server, path);
  later->start();
  transport->stop();
  auto client = connect();
  client.write(initialize(2) + "\n");
  EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(2)});
  later->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UnixSocketTransportTest, PeerOfAnotherUserIsClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  start();
  // Open the folder and the file so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::string line = initialize(1) + "\n";

  pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
    // The agent may already have closed the connection: no SIGPIPE for the write.
    [[maybe_unused]] auto written = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(quorlin::testing::kPatience.count())) != 1) ::_exit(4);
    char byte;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 1);  // ended unanswered, or answered
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not change user, 4: left open";
  EXPECT_EQ(transport->currentActiveConnections(), 0);
}

TEST_F(UnixSocketTransportTest, CountFallsAsPeersLeaveAndNeverBelowZero) {
  start();
  {
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(eventually([&] { return transport->currentActiveConnections() == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return transport->currentActiveConnections() == 0; }));
  EXPECT_EQ(transport->currentActiveConnections(), 0);
}

TEST_F(UnixSocketTransportTest, StartFailsWithTheListenersError) {
  path = (folder / "missing" / "mcp.sock").string();
  transport = std::make_shared<UnixSocketTransport>(server, path);
  EXPECT_THROW(transport->start(), Error);
  EXPECT_EQ(transport->currentActiveConnections(), 0);
}

TEST_F(UnixSocketTransportTest, LinesReadWhileStoppingAreAnsweredAtOnceAndTheRunningCallStill) {
  start();
  auto client = connect();
  client.write(callTool(1, "slow") + "\n");
  ASSERT_TRUE(tools->slowStarted->wait());
  transport->stopAccepting();

  // A call, a notification and a line that is no request, sent while the slow call runs.
  client.write(callTool(2, "signal") + "\n" + R"({"jsonrpc":"2.0","method":"notifications/cancelled"})" + "\n" +
               "hello\n");
  auto refused = client.readLines(2);
  EXPECT_EQ(sorted(refused), sorted({stoppingReply(2, TransportTexts::notRunWhileStopping),
                                     errorReply(-32603, std::string(TransportTexts::notRunWhileStopping))}));
  EXPECT_FALSE(tools->signalled->wait(std::chrono::milliseconds(0))) << "a refused call ran";

  tools->release->open();
  auto last = client.readLines(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find(R"("id":1,"jsonrpc":"2.0","result")"), std::string::npos) << last[0];
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  // A line sent now fails to send, so the sender knows to send it on its next connection, rather
  // than being taken in and never read.
  EXPECT_FALSE(client.write(callTool(3, "signal") + "\n"));
}

// A client pipelining more than the socket holds while the service stops: its connection is still
// read while its calls run, each line refused, and stops taking input before it closes, so each
// whole line that got in is answered once (its result, or the error that it did not run), the
// unfinished one behind them never runs, and the client's send fails part way, telling it where to
// send again from. Nothing it sent is taken and dropped.
TEST_F(UnixSocketTransportTest, LinesSentAsTheServiceStopsAreEachAnsweredOnceOrRefusedToTheSender) {
  start();
  auto client = connect();
  const std::string padding(1000, 'p');
  const std::string lines = echoChunk(3000, padding);

  // The client reads one answer, then nothing until its send ends: the connection's input stays
  // full while the service stops.
  int sendError = 0;
  std::size_t taken = 0;
  std::thread writer([&] { taken = client.writeUntilRefused(lines, &sendError); });
  auto answered = client.readLines(1);
  transport->stopAccepting();
  writer.join();
  EXPECT_EQ(sendError, EPIPE);
  ASSERT_LT(taken, lines.size());
  bool closed = false;
  std::string rest = client.readUntilClosed(&closed);
  EXPECT_TRUE(closed);

  for (auto& line : wholeLinesOf(rest)) answered.push_back(std::move(line));
  int results = 0;
  auto times = answersByID(answered, results, [&](int id, const Json& reply) {
    EXPECT_EQ(reply["result"]["content"][0]["text"], quorlin::platform::writeJson(Json{{"p", padding}})) << id;
  });
  const int wholeLines = static_cast<int>(std::count(lines.begin(), lines.begin() + taken, '\n'));
  EXPECT_EQ(static_cast<int>(times.size()), wholeLines) << taken << " bytes taken, " << results << " results";
  for (int id = 1; id <= wholeLines; ++id) EXPECT_EQ(times[id], 1) << "id " << id;
  EXPECT_GE(results, 1);
  EXPECT_FALSE(tools->signalled->wait(std::chrono::milliseconds(0))) << "the unfinished line ran";
}

// Lines waiting in a connection's input for its share of requests in flight when the stop begins
// are refused at once, while the calls ahead of them still run: they do not wait for the next
// event that wakes the listener (at worst the drain's bound, which would cut the calls too).
TEST_F(UnixSocketTransportTest, LinesWaitingForTheConnectionsShareAreRefusedAsSoonAsTheStopBegins) {
  start();
  auto client = connect();
  std::string lines;
  for (int id = 1; id <= 16; ++id) lines += callTool(id, "slow") + "\n";
  for (int id = 17; id <= 19; ++id) lines += callTool(id, "signal") + "\n";
  client.write(lines);
  ASSERT_TRUE(tools->slowStarted->wait());
  transport->stopAccepting();

  EXPECT_EQ(sorted(client.readLines(3)), sorted({stoppingReply(17, TransportTexts::notRunWhileStopping),
                                                 stoppingReply(18, TransportTexts::notRunWhileStopping),
                                                 stoppingReply(19, TransportTexts::notRunWhileStopping)}));
  tools->release->open();
  auto results = client.readLines(16);
  ASSERT_EQ(results.size(), 16u);
  for (const auto& line : results) EXPECT_NE(line.find(R"("result":{"content")"), std::string::npos) << line;
  EXPECT_FALSE(tools->signalled->wait(std::chrono::milliseconds(0))) << "a refused call ran";
}

// The state a connection is in when the stop begins while its client pipelines a large chunk.
struct StopMoment {
  const char* name;
  int slowCalls;          // calls running or waiting their turn ahead of the chunk (16: its share)
  std::size_t padding;    // of each line of the chunk, whose reply is as large
  bool readsAfterStop;    // the client reads nothing until the stop has begun
  std::size_t stopAfter;  // bytes of the chunk the socket has taken when the stop begins
  // The client reads nothing until the drain's bound has cut the slow calls, still running then.
  bool readsAfterTheCut = false;
  friend void PrintTo(const StopMoment& moment, std::ostream* out) { *out << moment.name; }
};

class UnixSocketTransportStopTest : public UnixSocketTransportTest, public ::testing::WithParamInterface<StopMoment> {};

// Whatever state its connection is in when the service stops (reading, with calls running, at its
// share with lines waiting for it and calls waiting their turn, its replies backed up past its
// bound), every whole line of a chunk the socket took is answered once, its result or the error
// that it did not run, before the stream ends; nothing else is answered; the unfinished last line
// never runs. Several rounds, as the moment the last call ends and the loop's read vary.
TEST_P(UnixSocketTransportStopTest, EveryWholeLineTheSocketTookIsAnsweredOnceBeforeTheEnd) {
  const StopMoment& moment = GetParam();
  constexpr int kSlowBase = 100000;
  const std::string chunk = echoChunk(300, std::string(moment.padding, 'p'));

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tools = std::make_shared<TransportTestTools>();
    server = makeTransportTestServer(tools);
    auto cut = std::make_shared<Gate>();
    UnixSocketTransportLimits limits;
    // A moment before the cut: the calls read before the stop run to their results however slowly
    // the machine goes. Those read in the burst the stop comes in start only once that burst has
    // refused the rest of the chunk, line by line as the client takes the refusals, which a loaded
    // machine has taken past the usual ten seconds: the bound is the test's own patience.
    limits.requests.drainBound = kPatience;
    if (moment.readsAfterTheCut) {
      limits.requests.drainBound = std::chrono::milliseconds(200);
      limits.requests.cut = [cut](std::size_t) { cut->open(); };
    }
    start(limits);
    auto client = connect();
    std::string slow;
    for (int i = 1; i <= moment.slowCalls; ++i) slow += callTool(kSlowBase + i, "slow") + "\n";
    if (!slow.empty()) {
      client.write(slow);
      ASSERT_TRUE(tools->slowStarted->wait());
    }

    // The chunk goes in pieces, so that the stop comes once the socket has taken a good part of it.
    std::atomic<std::size_t> sent{0};
    int sendError = 0;
    std::thread writer([&] {
      constexpr std::size_t kPiece = 16 * 1024;
      for (std::size_t at = 0; at < chunk.size() && sendError == 0; at += kPiece) {
        std::string_view piece = std::string_view(chunk).substr(at, kPiece);
        std::size_t taken = client.writeUntilRefused(piece, &sendError);
        sent += taken;
        if (taken < piece.size()) break;
      }
    });
    std::string replies;
    std::thread reader;
    auto startReading = [&] { reader = std::thread([&] { replies = client.readUntilClosed(); }); };
    if (!moment.readsAfterStop) startReading();
    ASSERT_TRUE(eventually([&] { return sent.load() >= moment.stopAfter; }));
    transport->stopAccepting();
    if (moment.readsAfterTheCut) {
      ASSERT_TRUE(cut->wait());
      writer.join();
      startReading();
    } else {
      tools->release->open();
      if (moment.readsAfterStop) startReading();
      writer.join();
    }
    reader.join();
    tools->release->open();
    transport->stop();

    const std::size_t taken = sent.load();
    const int wholeLines = static_cast<int>(std::count(chunk.begin(), chunk.begin() + taken, '\n'));
    int results = 0;
    auto times = answersByID(wholeLinesOf(replies), results, {}, moment.readsAfterTheCut);
    for (int i = 1; i <= moment.slowCalls; ++i) EXPECT_EQ(times[kSlowBase + i], 1) << "slow call " << i;
    int answeredInChunk = 0;
    for (auto& [id, count] : times) {
      if (id >= kSlowBase) continue;
      EXPECT_TRUE(id >= 1 && id <= wholeLines) << "id " << id << " answered, " << wholeLines << " whole lines taken";
      EXPECT_EQ(count, 1) << "id " << id;
      ++answeredInChunk;
    }
    EXPECT_EQ(answeredInChunk, wholeLines) << taken << " bytes taken, " << results << " results";
    EXPECT_FALSE(tools->signalled->wait(std::chrono::milliseconds(0))) << "the unfinished line ran";
    if (::testing::Test::HasFailure()) break;
    transport.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, UnixSocketTransportStopTest,
    // Replies of 16 KiB left unread back the connection up past its bound (2 MiB) once some 2 MiB
    // of the chunk are taken.
    ::testing::Values(StopMoment{"Reading", 0, 1700, false, 128 << 10},
                      StopMoment{"WithCallsRunning", 3, 1700, false, 128 << 10},
                      StopMoment{"AtItsShareWithCallsWaitingTheirTurn", 16, 1700, false, 128 << 10},
                      StopMoment{"WithItsRepliesBackedUp", 0, 16 << 10, true, (2 << 20) + (64 << 10)},
                      StopMoment{"WithItsRepliesBackedUpAndCallsRunning", 3, 16 << 10, true, (2 << 20) + (64 << 10)},
                      // Its client reads nothing until the bound has cut its calls: the replies
                      // queued and the lines left in its socket are still its to take.
                      StopMoment{"WithItsRepliesBackedUpPastTheBound", 3, 16 << 10, true, (2 << 20) + (64 << 10),
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Tools that write one row to a database, before or after waiting for the test; `finished` opens
// when the tool's handler has returned or thrown.
class StoringTools : public ToolModule {
 public:
  explicit StoringTools(const std::filesystem::path& file)
      : pool(std::make_shared<quorlin::platform::sqlite::ConnectionPool>(file)) {
    pool->write([](quorlin::platform::sqlite::Connection& db) { db.execute("CREATE TABLE rows (name TEXT)"); });
  }
  std::string namespaceName() const override { return "store"; }
  std::vector<ToolDefinition> tools() const override {
    auto store = [pool = pool](const char* name) {
      pool->write([&](quorlin::platform::sqlite::Connection& db) { db.execute("INSERT INTO rows VALUES (?1)", name); });
    };
    struct Finish {
      std::shared_ptr<Gate> gate;
      ~Finish() { gate->open(); }
    };
    return {
        declareTool<NoArguments>(
            "store_then_wait", "stores, then waits",
            [running = running, release = release, finished = finished, store](const NoArguments&, const Identity&) {
              Finish finish{finished};
              store("early");
              running->open();
              release->wait();
              return Json::object();
            }),
        declareTool<NoArguments>("store_until_cancelled",
                                 "stores, waits until its call is cancelled, then stores again",
                                 [running = running, finished = finished, sawCancel = sawCancel, store](
                                     const NoArguments&, const Identity&) {
                                   Finish finish{finished};
                                   store("early");
                                   running->open();
                                   if (!quorlin::platform::sleepFor(kPatience, quorlin::platform::currentStopToken()))
                                     sawCancel->open();
                                   store("late");
                                   return Json::object();
                                 }),
        declareTool<NoArguments>(
            "wait_then_store", "waits, then stores",
            [running = running, release = release, finished = finished, store](const NoArguments&, const Identity&) {
              Finish finish{finished};
              running->open();
              release->wait();
              store("late");
              return Json::object();
            }),
    };
  }
  int rows() const {
    return static_cast<int>(pool->read(
        [](quorlin::platform::sqlite::Connection& db) { return countRows(db, "SELECT COUNT(*) FROM rows"); }));
  }

  std::shared_ptr<quorlin::platform::sqlite::ConnectionPool> pool;
  std::shared_ptr<Gate> running = std::make_shared<Gate>();
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  std::shared_ptr<Gate> finished = std::make_shared<Gate>();
  std::shared_ptr<Gate> sawCancel = std::make_shared<Gate>();
};

// At the stop's bound a call still running is answered before its connection closes, and the
// answer is true to what is stored: a write it had committed stays and is told of; a write it
// tries after the answer is refused.
TEST_F(UnixSocketTransportTest, ACallStillRunningAtTheBoundGetsAnErrorTrueToWhatItStored) {
  struct Case {
    std::string tool;
    std::string_view message;
    int rowsAfter;
  };
  for (const Case& c : {Case{"store_then_wait", TransportTexts::cutAfterStoring, 1},
                        Case{"wait_then_store", TransportTexts::cutBeforeStoring, 0}}) {
    SCOPED_TRACE(c.tool);
    auto storing = std::make_shared<StoringTools>(folder / (c.tool + ".sqlite"));
    server->registry()->registerModule(storing);
    UnixSocketTransportLimits limits;
    limits.requests.drainBound = std::chrono::milliseconds(100);
    start(limits);
    auto client = connect();
    client.write(callTool(7, c.tool) + "\n");
    ASSERT_TRUE(storing->running->wait());

    transport->stop();
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{stoppingReply(7, c.message)});
    bool closed = false;
    EXPECT_EQ(client.readUntilClosed(&closed), "");
    EXPECT_TRUE(closed);

    // The call goes on after its answer; what it tries to store now is refused.
    storing->release->open();
    ASSERT_TRUE(storing->finished->wait());
    EXPECT_EQ(storing->rows(), c.rowsAfter);
    transport.reset();
  }
}

TEST_F(UnixSocketTransportTest, AtTheCapTheConnectionIdleLongestMakesRoomAndBusyOnesStay) {
  UnixSocketTransportLimits limits;
  limits.maxConnections = 3;
  start(limits);
  auto busy = connect();
  busy.write(callTool(1, "slow") + "\n");
  ASSERT_TRUE(tools->slowStarted->wait());
  auto idleLongest = connect();
  idleLongest.write(initialize(2) + "\n");
  ASSERT_EQ(idleLongest.readLines(1).size(), 1u);
  auto idleSince = connect();
  idleSince.write(initialize(3) + "\n");
  ASSERT_EQ(idleSince.readLines(1).size(), 1u);

  auto newcomer = connect();
  newcomer.write(initialize(4) + "\n");
  EXPECT_EQ(newcomer.readLines(1), std::vector<std::string>{initializeReply(4)});
  bool closed = false;
  EXPECT_EQ(idleLongest.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);

  // The others still serve.
  idleSince.write(initialize(5) + "\n");
  EXPECT_EQ(idleSince.readLines(1), std::vector<std::string>{initializeReply(5)});
  tools->release->open();
  EXPECT_EQ(busy.readLines(1).size(), 1u);
}

// A client's cancel: a request it names that has not started never runs, one running stops at
// its next check and stores nothing more, and neither it nor the cancel is answered; a cancel
// that names no request of its own connection in flight changes nothing. Each case ends with a
// request whose reply must be the next line: a reply owed to nothing would come before it.
TEST_F(UnixSocketTransportTest, ACancelledRequestIsNeverAnsweredAndRunsNoFurther) {
  auto storing = std::make_shared<StoringTools>(folder / "cancel.sqlite");
  server->registry()->registerModule(storing);
  start();

  {
    SCOPED_TRACE("sent together with its cancel");
    auto client = connect();
    client.write(callTool(1, "signal") + "\n" + cancelOf("1") + "\n" + initialize(2) + "\n");
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(2)});
    EXPECT_FALSE(tools->signalled->wait(std::chrono::milliseconds(0))) << "the cancelled call ran";
  }
  {
    SCOPED_TRACE("a string id, sent together with its cancel");
    auto client = connect();
    client.write(R"({"jsonrpc":"2.0","id":"a-1","method":"tools/call","params":{"name":"signal"}})"
                 "\n" +
                 cancelOf(R"("a-1")") + "\n" + initialize(3) + "\n");
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(3)});
    EXPECT_FALSE(tools->signalled->wait(std::chrono::milliseconds(0))) << "the cancelled call ran";
  }
  {
    SCOPED_TRACE("a number id named by its value written otherwise");
    auto client = connect();
    client.write(R"({"jsonrpc":"2.0","id":1e3,"method":"tools/call","params":{"name":"signal"}})"
                 "\n" +
                 cancelOf("1000.0") + "\n" + initialize(9) + "\n");
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(9)});
    EXPECT_FALSE(tools->signalled->wait(std::chrono::milliseconds(0))) << "the cancelled call ran";
  }
  {
    SCOPED_TRACE("cancelled while it runs");
    auto client = connect();
    client.write(callTool(4, "store_until_cancelled") + "\n");
    ASSERT_TRUE(storing->running->wait());
    client.write(cancelOf("4") + "\n");
    EXPECT_TRUE(storing->sawCancel->wait());
    ASSERT_TRUE(storing->finished->wait());
    EXPECT_EQ(storing->rows(), 1) << "what it stored before stays, nothing after";
    client.write(initialize(5) + "\n");
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(5)});
  }
  {
    SCOPED_TRACE("cancels that name no request in flight of their connection");
    auto client = connect();
    auto other = connect();
    client.write(callTool(6, "slow") + "\n");
    ASSERT_TRUE(tools->slowStarted->wait());
    other.write(cancelOf("6") + "\n");                                // another connection's
    client.write(cancelOf("99") + "\n" + cancelOf(R"("6")") + "\n");  // unknown; a string is not 6
    client.write(initialize(7) + "\n");
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(7)});
    client.write(cancelOf("7") + "\n");  // finished
    tools->release->open();
    auto lines = client.readLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("id":6,"jsonrpc":"2.0","result")"), std::string::npos) << lines[0];
    other.write(initialize(8) + "\n");
    EXPECT_EQ(other.readLines(1), std::vector<std::string>{initializeReply(8)});
  }
}

// A cancel names only a call sent before it: a call sent behind cancels in the same write runs and
// is answered, whatever those cancels name (a retry of a running call reuses its id). The reply
// must be the next line, and the only one: a reply owed to nothing would come before the next.
TEST_F(UnixSocketTransportTest, ACallSentAfterTheCancelsNamingItsIDRunsAndIsAnswered) {
  struct Case {
    const char* name;
    bool slowNineRuns;  // a call 9 is running when the write comes
    std::string write;
    int callID;
  };
  const Case cases[] = {
      {"cancels of 4 and 5, then call 5", false,
       cancelOf("4") + "\n" + cancelOf("5") + "\n" + callTool(5, "signal") + "\n", 5},
      {"call 9 running, then cancels of 3 and 9 and call 9 again", true,
       cancelOf("3") + "\n" + cancelOf("9") + "\n" + callTool(9, "signal") + "\n", 9},
      {"blank lines among them", false,
       "\n" + cancelOf("4") + "\n\r\n" + cancelOf("5") + "\n\n" + callTool(5, "signal") + "\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools = std::make_shared<TransportTestTools>();
    server = makeTransportTestServer(tools);
    start();
    auto client = connect();
    if (c.slowNineRuns) {
      client.write(callTool(9, "slow") + "\n");
      ASSERT_TRUE(tools->slowStarted->wait());
    }
    client.write(c.write);
    EXPECT_TRUE(tools->signalled->wait()) << "the call never ran";
    auto lines = client.readLines(1);
    EXPECT_EQ(lines.size(), 1u) << "the call was never answered";
    for (const auto& line : lines)
      EXPECT_NE(line.find(R"("id":)" + std::to_string(c.callID) + R"(,"jsonrpc":"2.0","result":{"content")"),
                std::string::npos)
          << line;
    tools->release->open();
    client.write(initialize(7) + "\n");
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(7)});
    transport->stop();
    transport.reset();
  }
}

// A cancel is looked for in each line once its last bytes arrive: one whose line came in two
// reads, the first with the call it names, still stops that call.
TEST_F(UnixSocketTransportTest, ACancelWhoseLineArrivesInTwoReadsStopsTheCallItNames) {
  auto storing = std::make_shared<StoringTools>(folder / "cancel.sqlite");
  server->registry()->registerModule(storing);
  start();
  auto client = connect();
  std::string cancel = cancelOf("1");
  std::size_t half = cancel.size() / 2;
  client.write(callTool(1, "store_until_cancelled") + "\n" + cancel.substr(0, half));
  // The call runs: the bytes before it were read.
  ASSERT_TRUE(storing->running->wait());
  client.write(cancel.substr(half) + "\n" + initialize(2) + "\n");
  EXPECT_TRUE(storing->sawCancel->wait());
  ASSERT_TRUE(storing->finished->wait());
  EXPECT_EQ(storing->rows(), 1) << "what it stored before stays, nothing after";
  EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(2)});
}

// A connection with its share of calls in flight still reads what its client sends behind them,
// up to a bound of its own, keeping the calls in order for their turn: a cancel read meanwhile
// stops the call it names before it starts, however much the client sent before the cancel.
// Neither the call nor its cancel is answered.
TEST_F(UnixSocketTransportTest, ACancelBehindCallsWaitingForTheConnectionsShareStopsItsCallBeforeItStarts) {
  struct Case {
    const char* name;
    int waiting;          // calls behind the share, each cancelled
    std::size_t padding;  // of each waiting call
    bool cancelInTwoReads;
  };
  for (const Case& c : {Case{"one call behind the share", 1, 0, false}, Case{"its cancel in two reads", 1, 0, true},
                        Case{"300 calls of 1.7 KB", 300, 1700, false}, Case{"2,000 small calls", 2000, 0, false}}) {
    SCOPED_TRACE(c.name);
    tools = std::make_shared<TransportTestTools>();
    server = makeTransportTestServer(tools);
    start();
    auto client = connect();
    std::string lines;
    for (int id = 1; id <= 16; ++id) lines += callTool(id, "slow") + "\n";
    std::string cancels;
    const std::string padding(c.padding, 'p');
    for (int id = 100; id < 100 + c.waiting; ++id) {
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"echo","arguments":{"p":")" + padding + R"("}}})" + "\n";
      cancels += cancelOf(std::to_string(id)) + "\n";
    }
    client.write(lines);
    ASSERT_TRUE(tools->slowStarted->wait());
    std::size_t half = c.cancelInTwoReads ? cancels.size() / 2 : cancels.size();
    client.write(cancels.substr(0, half));
    ASSERT_TRUE(eventually([&] { return client.takenByPeer(); })) << "the connection was not read";
    client.write(cancels.substr(half));
    ASSERT_TRUE(eventually([&] { return client.takenByPeer(); })) << "the connection was not read";

    tools->release->open();
    auto results = client.readLines(16);
    ASSERT_EQ(results.size(), 16u);
    for (const auto& line : results) {
      Json reply = quorlin::platform::readJson(line);
      EXPECT_TRUE(reply.contains("result") && reply["id"].get<int>() <= 16) << line;
    }
    // Nothing else is owed: the next line answers the next request.
    client.write(initialize(7) + "\n");
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{initializeReply(7)});
    transport->stop();
    transport.reset();
  }
}

}  // namespace
