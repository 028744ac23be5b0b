// An AI client built on the official MCP TypeScript SDK, reaching the running agent through the
// built launcher on its standard streams: what such a client sees of a refused argument, and of
// good calls. The SDK is the version tests/e2e/mcp-sdk-client pins, which the build installs
// beside the client script in the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/AgentHarness.h"

using namespace quorlin::e2e;
using ::testing::HasSubstr;

namespace {

constexpr const char* kUser = "auth0|e2e-sdk-client";
const std::filesystem::path kClientFolder = QUORLIN_BINARY_DIR "/mcp-sdk-client";

std::filesystem::path nodeProgram() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
    if (std::filesystem::exists(candidate)) return candidate;
  return {};
}

struct MCPSDKClientProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::unique_ptr<ChildProcess> agent;

  void TearDown() override {
    if (!agent) return;
    awaitSchemeRegistration(home);
    agent->terminate();
  }
};

TEST_F(MCPSDKClientProcessTest, ABadArgumentRaisesAnMcpErrorNamingItAndGoodCallsSucceed) {
  ASSERT_FALSE(nodeProgram().empty()) << "node is missing";
  ASSERT_TRUE(std::filesystem::exists(kClientFolder / "node_modules/@modelcontextprotocol/sdk/package.json"))
      << "the SDK is missing from " << kClientFolder << ": the build installs it with npm (target mcp-sdk-client)";

  signInWithStoredAccess(fake, home, kUser);
  agent = startAgent(home, &fake, freePort());
  ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ")) << home.root();

  // In order: the good calls see what the refused ones left (nothing).
  struct Case {
    const char* name;
    Json arguments;
    const char* refusal;  // the agent's message inside the SDK's error; null for a good call
  };
  const Case cases[] = {
      {"gravellion_get_sheet", Json::object(), "sheetId: required"},
      {"gravellion_add_item", {{"sheetId", "sdk-1"}, {"name", 123}}, "name: expected string, got integer"},
      {"gravellion_update_item",
       {{"sheetId", "sdk-1"}, {"itemId", "i"}, {"patch", "checked"}},
       "patch: expected object, got string"},
      {"gravellion_create_sheet", {{"sheetId", "sdk-1"}, {"title", "From the SDK"}}, nullptr},
      {"gravellion_list_sheets", Json::object(), nullptr},
      // A limit the tool reads as its default whatever its type is no error.
      {"quorlin_get_recent", {{"limit", "ten"}}, nullptr},
  };
  Json calls = Json::array();
  for (const auto& c : cases) calls.push_back({{"name", c.name}, {"arguments", c.arguments}});

  ChildProcess::Options options;
  options.argv = {nodeProgram().string(), (kClientFolder / "client.mjs").string(),
                  QUORLIN_BINARY_DIR "/quorlin-mcp-launcher", calls.dump()};
  options.environment = home.childEnvironment();
  options.pipeStdout = true;
  options.outputFile = home.root() / "sdk-client.err";
  ChildProcess client(std::move(options));

  std::vector<Json> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = client.readLine();
    ASSERT_TRUE(line.has_value()) << "no answer; see " << home.root() / "sdk-client.err";
    Json answer = Json::parse(*line);
    if (c.refusal) {
      ASSERT_TRUE(answer.contains("error")) << answer;
      EXPECT_EQ(answer["error"]["mcpError"], true) << answer;
      EXPECT_EQ(answer["error"]["code"], -32602) << answer;
      EXPECT_THAT(answer["error"]["message"].get<std::string>(), HasSubstr(c.refusal));
    } else {
      ASSERT_TRUE(answer.contains("result")) << answer;
      EXPECT_EQ(answer["result"].value("isError", true), false) << answer;
    }
    answers.push_back(std::move(answer));
  }
  EXPECT_EQ(client.waitForExit(), 0);

  auto objectOf = [](const Json& answer) {
    return Json::parse(answer["result"]["content"].at(0).at("text").get<std::string>());
  };
  EXPECT_EQ(objectOf(answers[3]), (Json{{"sheet", {{"id", "sdk-1"}, {"title", "From the SDK"}}}}));
  const Json sheets = objectOf(answers[4])["sheets"];
  ASSERT_EQ(sheets.size(), 1u) << sheets;
  EXPECT_EQ(sheets[0]["id"], "sdk-1");
}

}  // namespace
