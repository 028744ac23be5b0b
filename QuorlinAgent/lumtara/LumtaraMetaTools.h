#pragma once

#include <memory>
#include <vector>

#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"

namespace quorlin::lumtara {

// lumtara_set_workflow_stage (an echo; nothing is stored) and lumtara_describe_capabilities
// (every registered tool of every module, read from the registry at call time). Neither fails.
class LumtaraMetaTools {
 public:
  // Held weakly: the registry holds the module that holds these tools.
  explicit LumtaraMetaTools(std::weak_ptr<mcp::ToolRegistry> registry) : registry_(std::move(registry)) {}

  std::vector<mcp::ToolDefinition> all() const;

  static platform::Json setWorkflowStage(const platform::Json& arguments);
  platform::Json describeCapabilities(const platform::Json& arguments) const;

 private:
  std::weak_ptr<mcp::ToolRegistry> registry_;
};

}  // namespace quorlin::lumtara
