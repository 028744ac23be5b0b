#include "QuorlinAgent/mcp/ToolRegistry.h"

namespace quorlin::mcp {

void ToolRegistry::registerModule(std::shared_ptr<ToolModule> module) {
  std::lock_guard lock(queue_);
  modulesByNamespace_[module->namespaceName()] = module;
  // The module's list is read once: later answers of the module change nothing here.
  for (auto& tool : module->tools()) {
    std::string name = tool.name;
    toolsByName_.insert_or_assign(std::move(name), std::move(tool));
  }
}

std::optional<ToolDefinition> ToolRegistry::tool(const std::string& name) const {
  std::lock_guard lock(queue_);
  auto found = toolsByName_.find(name);
  if (found == toolsByName_.end()) return std::nullopt;
  return found->second;
}

std::vector<ToolDefinition> ToolRegistry::allTools() const {
  std::lock_guard lock(queue_);
  std::vector<ToolDefinition> tools;
  tools.reserve(toolsByName_.size());
  for (const auto& [name, tool] : toolsByName_) tools.push_back(tool);
  return tools;
}

std::vector<std::string> ToolRegistry::namespaces() const {
  std::lock_guard lock(queue_);
  std::vector<std::string> names;
  for (const auto& [name, module] : modulesByNamespace_) names.push_back(name);
  return names;
}

}  // namespace quorlin::mcp
