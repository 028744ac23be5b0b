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
  void registerModule(std::shared_ptr<ToolModule> module);
  std::optional<ToolDefinition> tool(const std::string& name) const;
  std::vector<ToolDefinition> allTools() const;   // sorted by name
  std::vector<std::string> namespaces() const;    // sorted

 private:
  mutable std::mutex queue_;  // "mcp.tool-registry"
  std::map<std::string, std::shared_ptr<ToolModule>> modulesByNamespace_;
  std::map<std::string, ToolDefinition> toolsByName_;
};

}  // namespace quorlin::mcp
