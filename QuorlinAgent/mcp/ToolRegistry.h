#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::mcp {

// The tools of the registered modules, by name. Every access is mutually exclusive and hands
// out copies, so callers on any thread see a consistent state.
class ToolRegistry {
 public:
  // Adds the module's tools, replacing tools of the same names. Throws what the module's list
  // throws (ToolDeclarationError for a declaration that cannot be right), changing nothing.
  void registerModule(const std::shared_ptr<ToolModule>& module);
  // The tool of that name; null when none is registered. Shared, never copied: a call reads its
  // definition without copying the schema.
  std::shared_ptr<const ToolDefinition> tool(const std::string& name) const;
  std::vector<ToolDefinition> allTools() const;  // sorted by name
  // Every tool sorted by name, as one shared list that a registration replaces (never changes
  // in place): equal pointers mean the same tools.
  std::shared_ptr<const std::vector<std::shared_ptr<const ToolDefinition>>> snapshot() const;
  std::vector<std::string> namespaces() const;  // sorted

 private:
  mutable std::mutex queue_;  // "mcp.tool-registry"
  std::map<std::string, std::shared_ptr<ToolModule>> modulesByNamespace_;
  std::map<std::string, std::shared_ptr<const ToolDefinition>> toolsByName_;
  std::shared_ptr<const std::vector<std::shared_ptr<const ToolDefinition>>> snapshot_ =
      std::make_shared<const std::vector<std::shared_ptr<const ToolDefinition>>>();
};

}  // namespace quorlin::mcp
