#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;

using namespace std::string_literals;

const std::string kConnected = "launcher: connected (gen 1)\n";

// Every byte value, line feeds and carriage returns included, in no particular order.
std::string noise(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string manyLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"tools/list\"}\n";
  return lines;
}

// Each step is written and the echo of the lines it completes read back before the next step is
// written: a step that is not a whole line reaches the agent at once, while the client gets whole
// lines only.
struct RelayCase {
  const char* name;
  std::vector<std::string> steps;
};

void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

std::vector<RelayCase> relayCases() {
  return {
      {"OneRequestLine", {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"}},
      {"CarriageReturnLineFeedPairs", {"{\"id\":1}\r\n\r\n", "\r\n{\"id\":2}\r\n", "\r", "\n"}},
      {"PartialLines", {"{\"jsonrpc\":\"2.", "0\",\"method\":\"ping\"", "}", "\n"}},
      {"BytesThatAreNotUTF8",
       {"\xff\xfe\x80 \xc3\x28 \xed\xa0\x80\n"s, "nul \0 inside\n"s, "\xf8\x88\x80\x80\x80"s, "\n"}},
      {"ManyLinesInOneWrite", {manyLines(2000)}},
      {"MessageOverOneMiB", {"{\"data\":\"" + std::string(3 * 1024 * 1024 + 17, 'x') + "\"}\n"}},
      {"NoiseOverOneMiB", {noise(2 * 1024 * 1024 + 3), noise(5), "\n"}},
  };
}

class LauncherRelay : public ::testing::TestWithParam<RelayCase> {
 protected:
  void SetUp() override {
    home.makeContainer();
    server.emplace(home.socketPath());
    launcher.emplace(LauncherProcess::Options{home.childEnvironment()});
    ASSERT_TRUE(launcher->waitForError(kConnected));
  }

  TemporaryHome home;
  std::optional<EchoServer> server;
  std::optional<LauncherProcess> launcher;
};

TEST_P(LauncherRelay, BytesPassUnchangedBothWays) {
  std::string written;
  std::size_t echoedUpTo = 0;
  for (const auto& step : GetParam().steps) {
    written += step;
    std::size_t lineEnd = written.rfind('\n');
    std::size_t expected = lineEnd == std::string::npos ? 0 : lineEnd + 1 - echoedUpTo;
    std::string echoed = launcher->exchange(step, expected);
    ASSERT_EQ(echoed.size(), expected);
    ASSERT_TRUE(echoed == written.substr(echoedUpTo, expected)) << "bytes changed on the way";
    echoedUpTo += expected;
  }
  ASSERT_EQ(echoedUpTo, written.size());
  EXPECT_EQ(launcher->waitForExit(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(launcher->errorText(), kConnected);
  EXPECT_EQ(server->connectionsAccepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherRelay, ::testing::ValuesIn(relayCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The client writes its request and closes its input, as `printf '<request>\n' | launcher`
// does, before or after the launcher has connected. The agent sees the end of the requests, not
// of the connection, and the reply it sends then still reaches the client.
struct EndOfInputCase {
  const char* name;
  bool closedBeforeConnecting;
};

void PrintTo(const EndOfInputCase& c, std::ostream* out) { *out << c.name; }

class LauncherEndOfInput : public ::testing::TestWithParam<EndOfInputCase> {};

TEST_P(LauncherEndOfInput, RepliesStillOwedAreRelayedBeforeItExits) {
  TemporaryHome home;
  home.makeContainer();
  UnixListener listener(home.socketPath(), /*listening=*/false);
  LauncherProcess launcher({home.childEnvironment()});
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";
  const std::string reply = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  ASSERT_TRUE(launcher.write(request));
  if (GetParam().closedBeforeConnecting) launcher.closeInput();
  listener.listen();
  auto connection = listener.accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->read(request.size()), request);
  if (!GetParam().closedBeforeConnecting) launcher.closeInput();

  // The launcher's sending side ends; its receiving side stays open for the reply.
  EXPECT_TRUE(connection->waitForEnd());
  ASSERT_TRUE(connection->write(reply));
  connection->close();
  EXPECT_EQ(launcher.read(reply.size() + 1), reply);
  EXPECT_EQ(launcher.waitForExit(), 0);
  // A test host slow to start listening may have earned the not-answering line too.
  EXPECT_TRUE(launcher.errorText().ends_with(kConnected)) << launcher.errorText();
  EXPECT_EQ(launcher.errorText().find("dropped"), std::string::npos) << launcher.errorText();
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherEndOfInput,
                         ::testing::Values(EndOfInputCase{"ClosedBeforeConnecting", true},
                                           EndOfInputCase{"ClosedWhileConnected", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlin::launcher_test
