// Requests no well-behaved client sends, over both transports of a running agent: each one is
// answered with an error that carries its id, and the agent goes on answering the next call.
#include <gtest/gtest.h>

#include <fstream>

#include "QuorlinAgent/platform/Defaults.h"
#include "e2e/AgentHarness.h"
#include "support/Eventually.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kUser = "auth0|e2e-hostile";
constexpr const char* kSecret = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// A tools/call whose arguments are written out as given, so that they can nest deeper than any
// JSON library would write them.
std::string rawToolCall(const std::string& id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// An add_item call whose "qty" is `depth` arrays around a number.
std::string addItemWithNestedQuantity(const std::string& id, std::size_t depth) {
  std::string quantity = std::string(depth, '[') + "1" + std::string(depth, ']');
  return rawToolCall(id, "gravellion_add_item", R"({"sheetId":"s-1","name":"Tent","qty":)" + quantity + "}");
}

Json parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

// The handler's object inside a successful tool result.
Json toolObject(const Json& reply) {
  if (!reply.contains("result")) {
    ADD_FAILURE() << "no result: " << reply;
    return Json::object();
  }
  return Json::parse(reply["result"]["content"][0]["text"].get<std::string>());
}

struct HostileRequestProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
  std::unique_ptr<ChildProcess> agent;

  void SetUp() override {
    // Signed in on an earlier run with MCP access stored: the whole surface comes up at start.
    signInWithStoredAccess(fake, home, kUser);
    storeBearerSecret(home, kSecret);

    agent = startAgent(home, &fake, port);
    ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ")) << home.root();
    ASSERT_TRUE(home.waitForLog("mcp: HTTP listening on 127.0.0.1:" + std::to_string(port))) << home.root();
  }

  // The agent registers its URL schemes on a task of its own at start; it is stopped only once
  // that is done, so no helper of it writes into the test's folder after its removal.
  void TearDown() override {
    if (!agent) return;
    awaitSchemeRegistration(home);
    agent->terminate();
  }

  UnixLineClient socketClient() {
    auto client = UnixLineClient::connect(home.socketPath().string());
    if (!client) throw std::runtime_error("nobody listens at " + home.socketPath().string());
    return std::move(*client);
  }

  // One line over the socket and the reply line to it, parsed; null when none came.
  Json overSocket(UnixLineClient& client, const std::string& line) {
    if (!client.sendLine(line)) return nullptr;
    auto reply = client.readLine(kPatience);
    return reply ? parsed(*reply) : Json();
  }

  bool agentRuns() { return !agent->waitForExit(std::chrono::milliseconds(0)).has_value(); }
};

TEST_F(HostileRequestProcessTest, DeeplyNestedArgumentIsRefusedWithItsIdAndTheNextCallAnswered) {
  const std::string deepOverSocket = addItemWithNestedQuantity(R"("deep-socket")", 9300);
  const std::string deepOverHTTP = addItemWithNestedQuantity("9300", 9300);
  ASSERT_GE(deepOverSocket.size(), 18 * 1024u);

  auto client = socketClient();
  Json created =
      overSocket(client, rawToolCall(R"("create")", "gravellion_create_sheet", R"({"sheetId":"s-1","title":"Camp"})"));
  ASSERT_EQ(toolObject(created)["sheet"]["id"], "s-1") << created;

  Json refused = overSocket(client, deepOverSocket);
  EXPECT_EQ(refused["id"], "deep-socket") << refused;
  EXPECT_EQ(refused["error"]["code"], -32700) << refused;
  Json next = overSocket(client, rawToolCall("2", "gravellion_list_sheets", "{}"));
  EXPECT_EQ(next["id"], 2) << next;
  EXPECT_EQ(toolObject(next)["sheets"].size(), 1u) << next;

  auto overHTTP = postRPC(port, kSecret, deepOverHTTP);
  EXPECT_EQ(overHTTP.status, 400);
  Json refusedOverHTTP = parsed(overHTTP.body);
  EXPECT_EQ(refusedOverHTTP["id"], 9300) << overHTTP.body;
  EXPECT_EQ(refusedOverHTTP["error"]["code"], -32700) << overHTTP.body;
  auto nextOverHTTP = postRPC(port, kSecret, rawToolCall("3", "gravellion_list_sheets", "{}"));
  EXPECT_EQ(nextOverHTTP.status, 200);
  EXPECT_EQ(parsed(nextOverHTTP.body)["id"], 3) << nextOverHTTP.body;

  // Neither refused call added anything; the socket connection stayed usable all along.
  Json sheet = toolObject(overSocket(client, rawToolCall("4", "gravellion_get_sheet", R"({"sheetId":"s-1"})")));
  EXPECT_EQ(sheet.dump().find("Tent"), std::string::npos) << sheet;
  EXPECT_TRUE(agentRuns());
}

TEST_F(HostileRequestProcessTest, ArgumentAtTheDepthLimitIsKeptAndReadBack) {
  auto client = socketClient();
  Json created = overSocket(client, rawToolCall("1", "gravellion_create_sheet", R"({"sheetId":"s-1"})"));
  ASSERT_EQ(toolObject(created)["sheet"]["id"], "s-1") << created;

  // The message, its params and the arguments are three levels: 253 more make the 256 allowed.
  Json added = overSocket(client, addItemWithNestedQuantity("2", 253));
  ASSERT_TRUE(added.contains("result")) << added.dump().substr(0, 300);
  // The stored sheet holds the quantity a few levels further down, and still reads back whole.
  Json sheet = toolObject(overSocket(client, rawToolCall("3", "gravellion_get_sheet", R"({"sheetId":"s-1"})")));
  const Json* quantity = &sheet["categories"][0]["items"][0]["qty"];
  std::size_t depth = 0;
  while (quantity->is_array() && quantity->size() == 1) {
    quantity = &(*quantity)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 253u);
  EXPECT_EQ(*quantity, 1);
}

TEST_F(HostileRequestProcessTest, BytesThatAreNotUTF8AreAnsweredWithTheirId) {
  const std::string badTitle = R"({"sheetId":"s-2","title":"Camp )"
                               "\xff\xfe"
                               R"("})";
  auto client = socketClient();
  Json refused = overSocket(client, rawToolCall("11", "gravellion_create_sheet", badTitle));
  EXPECT_EQ(refused["id"], 11) << refused;
  EXPECT_EQ(refused["error"]["code"], -32700) << refused;

  auto overHTTP = postRPC(port, kSecret, rawToolCall("12", "gravellion_create_sheet", badTitle));
  EXPECT_EQ(overHTTP.status, 400);
  Json refusedOverHTTP = parsed(overHTTP.body);
  EXPECT_EQ(refusedOverHTTP["id"], 12) << overHTTP.body;
  EXPECT_EQ(refusedOverHTTP["error"]["code"], -32700) << overHTTP.body;

  // A text cut inside a surrogate pair, as JavaScript clients send it, is taken with U+FFFD.
  Json cut =
      overSocket(client, rawToolCall("13", "gravellion_create_sheet", R"({"sheetId":"s-3","title":"Camp \ud83d"})"));
  EXPECT_EQ(toolObject(cut)["sheet"]["title"], "Camp \xef\xbf\xbd") << cut;
  // A ping is answered, its id echoed as written.
  ASSERT_TRUE(client.sendLine(R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})"));
  EXPECT_EQ(client.readLine(kPatience), R"({"id":1.50,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(agentRuns());
}

}  // namespace
