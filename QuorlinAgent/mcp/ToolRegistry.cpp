#include "QuorlinAgent/mcp/ToolRegistry.h"

namespace quorlin::mcp {

void ToolRegistry::registerModule(const std::shared_ptr<ToolModule>& module) {
  // The module's list is read once: later answers of the module change nothing here. It is read
  // before anything changes, so a list that cannot be built (a declaration refused) leaves the
  // registry as it was.
  auto tools = module->tools();
  std::lock_guard lock(queue_);
  modulesByNamespace_[module->namespaceName()] = module;
  for (auto& tool : tools) {
    std::string name = tool.name;
    toolsByName_.insert_or_assign(std::move(name), std::make_shared<const ToolDefinition>(std::move(tool)));
  }
  auto sorted = std::make_shared<std::vector<std::shared_ptr<const ToolDefinition>>>();
  sorted->reserve(toolsByName_.size());
  for (const auto& [name, tool] : toolsByName_) sorted->push_back(tool);
  snapshot_ = std::move(sorted);
}

std::shared_ptr<const ToolDefinition> ToolRegistry::tool(const std::string& name) const {
  std::lock_guard lock(queue_);
  auto found = toolsByName_.find(name);
  if (found == toolsByName_.end()) return nullptr;
  return found->second;
}

std::vector<ToolDefinition> ToolRegistry::allTools() const {
  std::vector<ToolDefinition> tools;
  for (const auto& tool : *snapshot()) tools.push_back(*tool);
  return tools;
}

std::shared_ptr<const std::vector<std::shared_ptr<const ToolDefinition>>> ToolRegistry::snapshot() const {
  std::lock_guard lock(queue_);
  return snapshot_;
}

std::vector<std::string> ToolRegistry::namespaces() const {
  std::lock_guard lock(queue_);
  std::vector<std::string> names;
  for (const auto& [name, module] : modulesByNamespace_) names.push_back(name);
  return names;
}

}  // namespace quorlin::mcp
