/*
 * End-to-end tests that run the launcher as a child process in a temporary home. Behind it sit the
 * agent's real Unix socket transport and MCP server. SetUp registers one greeting tool, starts the
 * transport at the home's socket path, then starts the launcher and waits for its first connected
 * line on standard error. call writes one JSON-RPC line to the launcher's input and reads back one
 * reply line. The tests cover an initialize, list and call exchange, an agent restarted under a
 * new generation, and piped input closed right behind the requests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "QuorlinAgent/platform/Json.h"
#include "launcher/LauncherProcess.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;

using mcp::Identity;
using mcp::ToolDefinition;
using platform::Json;

struct GreetingArguments {
  // "?" is the member's default value. field binds the JSON "name" argument to this member with a
  // string schema.
  std::string name = "?";
  static mcp::ArgumentFields<GreetingArguments> argumentFields() {
    return {mcp::field(&GreetingArguments::name, "name", mcp::stringSchema())};
  }
};

class GreetingModule : public mcp::ToolModule {
 public:
  std::string namespaceName() const override { return "greeting"; }
  // The module has one tool, and its handler ignores the caller's identity.
  std::vector<ToolDefinition> tools() const override {
    return {mcp::declareTool<GreetingArguments>("greeting_hello", "Greets someone by name.",
                                                [](const GreetingArguments& arguments, const Identity&) {
                                                  // The tool result object comes back to the client
                                                  // serialized as the first content text.
                                                  return Json{{"greeting", "hello " + arguments.name}};
                                                })};
  }
};

// The agent's own socket transport and MCP server behind the launcher, as an MCP client uses them.
class LauncherAgentSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home's container is made before the transport binds its socket path or the launcher
    // starts.
    home.makeContainer();
    auto registry = std::make_shared<mcp::ToolRegistry>();
    registry->registerModule(std::make_shared<GreetingModule>());
    // The first two callbacks always return true, and the resolver gives every request the same
    // fixed user.
    server = std::make_shared<mcp::MCPServer>(
        registry, [](const auto&, const Identity&) { return true; },
        [](const Identity&) { return std::function<bool()>([] { return true; }); },
        [](const mcp::JSONRPCRequest&) {
          return Identity{"launcher-test-user", std::nullopt};
        });
    // The agent listens before the launcher starts, so the launcher's first connection reports
    // generation 1.
    startAgent();
    launcher.emplace(LauncherProcess::Options{home.childEnvironment()});
    // An ASSERT here ends the test when the launcher never reports a connection.
    ASSERT_TRUE(launcher->waitForError("launcher: connected (gen 1)\n"));
  }

  void TearDown() override {
    // A test may have replaced the transport, so whichever one is current is stopped.
    if (transport) transport->stop();
  }

  void startAgent() {
    transport = std::make_shared<mcp::UnixSocketTransport>(server, home.socketPath());
    transport->start();
  }

  // Sends one request line and reads the one reply line it gets.
  Json call(int id, const std::string& method, Json params) {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    // EXPECT is used instead of ASSERT because this helper returns a value.
    EXPECT_TRUE(launcher->write(platform::writeJson(request) + "\n"));
    std::string line;
    // Reading a byte at a time consumes no bytes of a later reply. The loop stops at a newline or
    // when read returns nothing.
    while (line.empty() || line.back() != '\n') {
      std::string byte = launcher->read(1);
      if (byte.empty()) break;
      line += byte;
    }
    // With exceptions off, an empty or cut line parses to a discarded value, and the caller's
    // checks fail instead of the helper throwing.
    return Json::parse(line, nullptr, /*allow_exceptions=*/false);
  }

  TemporaryHome home;
  std::shared_ptr<mcp::MCPServer> server;
  std::shared_ptr<mcp::UnixSocketTransport> transport;
  std::optional<LauncherProcess> launcher;
};

TEST_F(LauncherAgentSession, InitializeListAndCallPassThroughTheLauncher) {
  // The reply's id and server name show the request reached the real MCP server through the
  // launcher.
  Json initialized = call(1, "initialize", {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()}});
  EXPECT_EQ(initialized["id"], 1);
  EXPECT_EQ(initialized["result"]["serverInfo"]["name"], "QuorlinAgent");

  // A notification gets no reply line: the next line read is the tool list's.
  ASSERT_TRUE(launcher->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\r\n"));
  // The notification written just before, with a CRLF ending, produced no reply line, so this
  // reply carries id 2.
  Json list = call(2, "tools/list", Json::object());
  EXPECT_EQ(list["id"], 2);
  ASSERT_EQ(list["result"]["tools"].size(), 1u);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "greeting_hello");

  Json result = call(3, "tools/call", {{"name", "greeting_hello"}, {"arguments", {{"name", "launcher"}}}});
  EXPECT_EQ(result["id"], 3);
  EXPECT_EQ(result["result"]["isError"], false);
  EXPECT_EQ(result["result"]["content"][0]["text"], "{\"greeting\":\"hello launcher\"}");

  // Closing input ends the session. Exit status 0 and a standard error holding only the first
  // connected line show that no reconnect happened.
  launcher->closeInput();
  EXPECT_EQ(launcher->waitForExit(), 0);
  EXPECT_EQ(launcher->errorText(), "launcher: connected (gen 1)\n");
}

TEST_F(LauncherAgentSession, RestartedAgentAnswersTheNextRequest) {
  ASSERT_EQ(call(1, "tools/list", Json::object())["id"], 1);

  // Stopping the transport drops the launcher's connection, which it reports under generation 1.
  transport->stop();
  transport.reset();
  ASSERT_TRUE(launcher->waitForError("launcher: connection dropped (gen 1) \u2014 reconnecting\u2026\n"));
  // A fresh transport on the same socket path lets the launcher reconnect as generation 2.
  startAgent();
  ASSERT_TRUE(launcher->waitForError("launcher: connected (gen 2)\n"));

  // The first request after the restart still gets its answer under its own id.
  Json result = call(2, "tools/call", {{"name", "greeting_hello"}, {"arguments", {{"name", "again"}}}});
  EXPECT_EQ(result["id"], 2);
  EXPECT_EQ(result["result"]["content"][0]["text"], "{\"greeting\":\"hello again\"}");
}

// `printf '<requests>' | quorlin-mcp-launcher`: the input ends right behind the requests, and
// every reply still reaches standard output before the launcher exits.
TEST_F(LauncherAgentSession, PipedRequestsGetTheirRepliesBeforeTheLauncherExits) {
  std::string requests;
  for (int id = 1; id <= 3; ++id)
    requests +=
        "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
        ",\"method\":\"tools/call\",\"params\":{\"name\":\"greeting_hello\",\"arguments\":{\"name\":\"pipe\"}}}\n";
  // All three requests go in one write, and input is closed immediately after.
  ASSERT_TRUE(launcher->write(requests));
  launcher->closeInput();
  // Asks for up to 1 MiB, far more than three replies need.
  std::string output = launcher->read(1 << 20);
  EXPECT_EQ(launcher->waitForExit(), 0);
  std::set<int> ids;
  std::istringstream lines(output);
  // Replies may arrive in any order, so only the set of ids is compared.
  for (std::string line; std::getline(lines, line);) ids.insert(Json::parse(line)["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3})) << output;
  EXPECT_EQ(launcher->errorText(), "launcher: connected (gen 1)\n");
}

}  // namespace
}  // namespace quorlin::launcher_test
