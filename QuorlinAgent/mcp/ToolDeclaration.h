#pragma once

#include <string>
#include <utility>
#include <vector>

#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::mcp {

// The one way a tool is declared: its name, its description and a handler that receives its
// arguments read into the argument struct (ToolArgumentFields.h) and the caller. The tool's
// inputSchema is the struct's schema; a call whose arguments the struct's fields refuse is
// answered with -32602 before the handler runs. The handler returns a ToolAnswer (a JSON object
// converts to one) or throws as ToolDefinition's handler does. A field whose schema disagrees
// with its member's type fails the declaration: throws ToolDeclarationError naming the tool and
// the field, so the tool list that holds it is never built.
//
//   declareTool<SheetArguments>("gravellion_get_sheet", GravellionTexts::getSheetDescription,
//       [queries](const SheetArguments& arguments, const Identity&) { return …; });
template <ArgumentStruct Arguments, class Handler>
ToolDefinition declareTool(std::string name, std::string description, Handler handler,
                           ToolDefinition::AdminAccessRule adminAccess = {}) {
  ToolDefinition tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  try {
    tool.inputSchema = argumentSchema<Arguments>();
  } catch (const ToolDeclarationError& error) {
    throw ToolDeclarationError("tool \"" + tool.name + "\", " + error.what());
  }
  tool.handler = [handler = std::move(handler)](const Json& arguments, const Identity& caller) -> ToolAnswer {
    return handler(readArguments<Arguments>(arguments), caller);
  };
  tool.adminAccess = std::move(adminAccess);
  return tool;
}

// Declares that each of the tools only reads (ToolDefinition::onlyReads): a tool that may store or
// send anything, or that is not known to, is left as one that may.
//
//   return mcp::onlyReading({declareTool<SheetArguments>("gravellion_get_sheet", …), …});
inline std::vector<ToolDefinition> onlyReading(std::vector<ToolDefinition> tools) {
  for (auto& tool : tools) tool.onlyReads = true;
  return tools;
}

}  // namespace quorlin::mcp
