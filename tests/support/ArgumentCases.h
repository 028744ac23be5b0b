#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"

namespace quorlin::testing {

// Arguments that depart from a tool's input schema in one member, and the path the refusal must
// name.
struct BadArguments {
  std::string what;  // for the test's trace: "sheetId missing", "limit of another type", …
  platform::Json arguments;
  std::string path;
};

// Arguments that meet the object schema `schema`: every required member, with the value `known`
// holds under its name or else a plain value of the member's type (the first of an enum).
platform::Json validArguments(const platform::Json& schema, const platform::Json& known);

// From validArguments: each required member left out, each member of another JSON type than it
// declares, each member with an enum given a text outside it. Members named in `anyValue` get no
// case of another type.
std::vector<BadArguments> badArguments(const platform::Json& schema, const platform::Json& known,
                                       const std::vector<std::string>& anyValue);

// A tool as the argument check reads it: its name, its input schema and the members it takes
// whatever their value.
struct DeclaredTool {
  std::string name;
  platform::Json inputSchema;
  std::vector<std::string> anyValueArguments;
};

// The declared tools of a list of tool definitions (anything with those three members).
template <class Tools>
std::vector<DeclaredTool> declaredTools(const Tools& tools) {
  std::vector<DeclaredTool> declared;
  declared.reserve(std::size(tools));
  for (const auto& tool : tools) declared.push_back({tool.name, tool.inputSchema, tool.anyValueArguments});
  return declared;
}

// What a tools/call answered: the error's code and message, or nothing when a handler ran.
struct CallRefusal {
  long long code = 0;
  std::string message;
};
using ToolCall = std::function<std::optional<CallRefusal>(const std::string& tool, const platform::Json& arguments)>;

// A refusal whose whole message a table states.
struct NamedRefusal {
  std::string tool;
  platform::Json arguments;
  std::string message;
};

// For every tool, each case of badArguments is refused with `refusalCode` and a message that
// starts with the argument's path and ": "; each named case is refused with exactly its message;
// the database holds the same rows afterwards. Then validArguments of every tool get past the
// check (any refusal is of another code), so the refusals were held to arguments that can be met.
void expectArgumentRefusals(const std::vector<DeclaredTool>& tools, const platform::Json& known,
                            const std::vector<NamedRefusal>& named, long long refusalCode, const ToolCall& call,
                            platform::sqlite::ConnectionPool& database);

}  // namespace quorlin::testing
