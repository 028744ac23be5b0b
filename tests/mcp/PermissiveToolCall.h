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
inline ToolCall permissiveToolCall(std::shared_ptr<mcp::ToolRegistry> registry, std::string userID) {
  auto server = std::make_shared<mcp::MCPServer>(
      std::move(registry), [](const std::optional<mcp::AdminAccessRequirement>&, const mcp::Identity&) { return true; },
      [](const mcp::Identity&) { return std::function<bool()>([] { return true; }); },
      [userID = std::move(userID)](const mcp::JSONRPCRequest&) {
        return mcp::Identity{userID, std::nullopt};
      },
      [] { return platform::Date{}; });
  return [server](const std::string& tool, const platform::Json& arguments) -> std::optional<CallRefusal> {
    auto response = server->dispatch(mcp::JSONRPCRequest(mcp::JSONRPCID::number(1), "tools/call",
                                                         platform::Json{{"name", tool}, {"arguments", arguments}}));
    if (!response.error) return std::nullopt;
    return CallRefusal{response.error->code, response.error->message};
  };
}

}  // namespace quorlin::testing
