#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/mcp/ToolAnswer.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

using platform::Json;

// Who calls a tool.
struct Identity {
  std::string userID;                   // the signed-in account's "sub", or "anonymous"
  std::optional<std::string> rawToken;  // never set by the bring-up's identity function
};

// What a call of a tool with an admin-access rule needs of the account's admin grants.
struct AdminAccessRequirement {
  AdminAccessRequirement(std::string product, std::string section, std::string action,
                         std::map<std::string, std::string> scope = {})
      : product(std::move(product)), section(std::move(section)), action(std::move(action)), scope(std::move(scope)) {}

  std::string product;
  std::string section;
  std::string action;
  std::map<std::string, std::string> scope;
  bool discoveryOnly = false;
};

// One MCP tool, made by declareTool (ToolDeclaration.h) and by nothing else: its inputSchema and
// its handler both come from one argument struct, whose field table refuses arguments the schema
// does not allow by throwing ToolArgumentRefusal before the tool's own code runs. The handler, the
// one way the tool answers, runs on a worker thread of the task pool and may block; it fails by
// throwing an exception whose what() is the readable description.
// NOLINTNEXTLINE(bugprone-exception-escape): its implicit moves move members whose moves cannot throw
struct ToolDefinition {
  using Handler = std::function<ToolAnswer(const Json& arguments, const Identity& caller)>;
  using AdminAccessRule = std::function<AdminAccessRequirement(const Json& arguments)>;

  std::string name;
  std::string description;
  Json inputSchema;
  Handler handler;
  AdminAccessRule adminAccess;  // empty for tools anyone with MCP access may use
  // The tool stores nothing and changes nothing elsewhere: its answer is all a call makes, so a
  // call whose client has gone need not run. Not listed: a tool's listing stays as it is.
  bool onlyReads = false;
};

// The interface every tool module fulfils.
class ToolModule {
 public:
  virtual ~ToolModule() = default;
  virtual std::string namespaceName() const = 0;  // "namespace" is a C++ keyword
  virtual std::vector<ToolDefinition> tools() const = 0;
};

}  // namespace quorlin::mcp
