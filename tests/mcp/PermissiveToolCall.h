#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "support/ArgumentCases.h"

namespace quorlin::testing {

// tools/call through an MCP server over `registry` that takes every request as `userID`'s and
// lets every tool run: what is left to refuse a call is the argument check and the handler.
// For the product folders' tables of bad arguments (header only: each of them links mcp/).
inline std::shared_ptr<mcp::MCPServer> permissiveServer(std::shared_ptr<mcp::ToolRegistry> registry,
                                                        std::string userID) {
  return std::make_shared<mcp::MCPServer>(
      std::move(registry), [](const std::optional<mcp::AdminAccessRequirement>&, const mcp::Identity&) { return true; },
      [](const mcp::Identity&) { return std::function<bool()>([] { return true; }); },
      [userID = std::move(userID)](const mcp::JSONRPCRequest&) {
        return mcp::Identity{userID, std::nullopt};
      },
      [] { return platform::Date{}; });
}

inline ToolCall permissiveToolCall(std::shared_ptr<mcp::ToolRegistry> registry, std::string userID) {
  auto server = permissiveServer(std::move(registry), std::move(userID));
  return [server](const std::string& tool, const platform::Json& arguments) -> std::optional<CallRefusal> {
    auto response = server->dispatch(mcp::JSONRPCRequest(mcp::JSONRPCID::number(1), "tools/call",
                                                         platform::Json{{"name", tool}, {"arguments", arguments}}));
    if (!response.error) return std::nullopt;
    return CallRefusal{response.error->code, response.error->message};
  };
}

// What a tools/call over the wire gave: the refusal, or the tool's object read back from the
// result's one text item (the content items when the result holds more than one text item).
struct ToolOutcome {
  std::optional<CallRefusal> refusal;
  platform::Json result;
};
using ToolCallWithResult = std::function<ToolOutcome(const std::string& tool, const platform::Json& arguments)>;

// As permissiveToolCall, keeping the result. `arguments` of JSON null are sent as null.
inline ToolCallWithResult permissiveToolResult(std::shared_ptr<mcp::ToolRegistry> registry, std::string userID) {
  auto server = permissiveServer(std::move(registry), std::move(userID));
  return [server](const std::string& tool, const platform::Json& arguments) {
    auto response = server->dispatch(mcp::JSONRPCRequest(mcp::JSONRPCID::number(1), "tools/call",
                                                         platform::Json{{"name", tool}, {"arguments", arguments}}));
    if (response.error) return ToolOutcome{CallRefusal{response.error->code, response.error->message}, nullptr};
    platform::Json result =
        response.writtenResult ? platform::readJson(response.writtenResult.text()) : *response.result;
    const platform::Json& content = result.at("content");
    if (content.size() == 1 && content[0].at("type") == "text")
      return ToolOutcome{std::nullopt, platform::readJson(content[0].at("text").get<std::string>())};
    return ToolOutcome{std::nullopt, content};
  };
}

}  // namespace quorlin::testing
