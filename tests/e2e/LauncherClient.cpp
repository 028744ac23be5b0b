#include "e2e/LauncherClient.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorlin::e2e {

std::unique_ptr<ChildProcess> startLauncher(const TestHome& home) {
  ChildProcess::Options options;
  options.argv = {QUORLIN_BINARY_DIR "/quorlin-mcp-launcher"};
  options.environment = home.childEnvironment();
  options.holdStdin = true;
  options.pipeStdout = true;
  options.outputFile = home.root() / "launcher.err";
  return std::make_unique<ChildProcess>(std::move(options));
}

std::unique_ptr<ChildProcess> startSDKClient(const TestHome& home, const Json& calls) {
  const std::filesystem::path folder = QUORLIN_BINARY_DIR "/mcp-sdk-client";
  if (!std::filesystem::exists("/usr/bin/node") ||
      !std::filesystem::exists(folder / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    ADD_FAILURE() << "node or the SDK is missing from " << folder;
    return nullptr;
  }
  ChildProcess::Options options;
  options.argv = {"/usr/bin/node", (folder / "client.mjs").string(), QUORLIN_BINARY_DIR "/quorlin-mcp-launcher",
                  calls.dump()};
  options.environment = home.childEnvironment();
  options.holdStdin = true;
  options.pipeStdout = true;
  options.outputFile = home.root() / "sdk-client.err";
  return std::make_unique<ChildProcess>(std::move(options));
}

Json toolsThroughLauncher(const TestHome& home) {
  auto launcher = startLauncher(home);
  EXPECT_TRUE(launcher->writeInput(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                   "\n"));
  auto reply = launcher->readLine();
  if (!reply) return Json();
  return Json::parse(*reply)["result"]["tools"];
}

LauncherClient::LauncherClient(const TestHome& home) : process_(startLauncher(home)) {}

Json LauncherClient::request(const std::string& method, const Json& params) {
  const std::string id = "r" + std::to_string(nextID_++);
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  if (!process_->writeInput(message.dump() + "\n")) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto left = std::chrono::duration_cast<Patience>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto line = process_->readLine(left);
    if (!line) return nullptr;
    Json reply = Json::parse(*line, nullptr, false);
    // Anything else on the stream (a notification, a reply to a notification) is not ours.
    if (reply.is_object() && reply.value("id", Json()) == id) return reply;
  }
}

void LauncherClient::notify(const std::string& method) {
  process_->writeInput(Json{{"jsonrpc", "2.0"}, {"method", method}}.dump() + "\n");
}

Json LauncherClient::call(const std::string& tool, const Json& arguments) {
  return request("tools/call", {{"name", tool}, {"arguments", arguments}});
}

Json toolObject(const Json& reply) {
  if (!reply.contains("result")) {
    ADD_FAILURE() << "no result: " << reply;
    return Json::object();
  }
  const Json& result = reply["result"];
  EXPECT_EQ(result.value("isError", true), false) << reply;
  return Json::parse(result.at("content").at(0).at("text").get<std::string>());
}

}  // namespace quorlin::e2e
