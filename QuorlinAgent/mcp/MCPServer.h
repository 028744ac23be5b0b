#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/mcp/MCPStatusRecorder.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::mcp {

// Answers one decoded JSON-RPC request with one response: the MCP handshake, the tool list and
// the tool call. It knows no transport; each transport calls dispatch from a task of its own,
// so any number of dispatches run at once.
class MCPServer {
 public:
  using Authorize = std::function<bool(const std::optional<AdminAccessRequirement>&, const Identity&)>;
  using AccountFence = std::function<std::function<bool()>(const Identity&)>;
  using IdentityForRequest = std::function<Identity(const JSONRPCRequest&)>;

  static constexpr const char* protocolVersion = "2024-11-05";
  static constexpr const char* serverName = "QuorlinAgent";
  static constexpr const char* serverVersion = "0.1.0";

  MCPServer(std::shared_ptr<ToolRegistry> registry, Authorize authorize, AccountFence accountFence,
            IdentityForRequest identityForRequest, platform::Now now = platform::systemNow);

  // Blocks the calling thread (a pool task) until the response is ready; never throws.
  JSONRPCResponse dispatch(const JSONRPCRequest& request) const;

  // Whether a request of `kind` (JSONRPCCodec::requestKind) changes nothing beyond its answer:
  // every method but tools/call, and a call of a tool declared as only reading. A request of no
  // kind, or a call whose tool is not named or not registered, may change something. Any thread.
  bool changesNothing(std::string_view kind) const;
  // The same for a request as decoded: the method and tool that will run, as dispatch reads them.
  bool changesNothing(const JSONRPCRequest& request) const;

  MCPStatusRecorder& statusRecorder() const { return *statusRecorder_; }
  const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }

 private:
  JSONRPCResponse toolsList(const JSONRPCRequest& request, const JSONRPCID& id) const;
  JSONRPCResponse toolsCall(const JSONRPCRequest& request, const JSONRPCID& id) const;
  bool accountHolds(const Identity& identity, const std::function<bool()>& check, const JSONRPCRequest& request) const;

  // The written tool list for the last registry snapshot and set of shown tools (a character
  // per tool): the list only changes with a registration or an administrator's answer.
  struct WrittenToolList {
    std::shared_ptr<const std::vector<std::shared_ptr<const ToolDefinition>>> tools;
    std::string shown;
    WrittenResult written;
  };
  WrittenResult writtenToolList(const std::shared_ptr<const std::vector<std::shared_ptr<const ToolDefinition>>>& tools,
                                const std::string& shown) const;

  std::shared_ptr<ToolRegistry> registry_;
  mutable std::mutex toolListMutex_;
  mutable WrittenToolList toolList_;
  std::shared_ptr<MCPStatusRecorder> statusRecorder_;
  Authorize authorize_;
  AccountFence accountFence_;
  IdentityForRequest identityForRequest_;
  platform::Now now_;
};

// The MCP tool result for a handler's object ({"content": [one text item holding the object's
// JSON text], "isError": false}); throws the writer's error when the object cannot be written.
Json toolResult(const Json& handlerObject);
// The same result as the writer writes it, made without building toolResult's value: what a
// reply carries.
WrittenResult writtenToolResult(const Json& handlerObject);
// The same for a handler's answer, given as a value or already written: the same bytes either way;
// an answer of content items has them as its "content".
WrittenResult writtenToolResult(const ToolAnswer& answer);

}  // namespace quorlin::mcp
