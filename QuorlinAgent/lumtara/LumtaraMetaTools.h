#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"

namespace quorlin::lumtara {

// lumtara_set_workflow_stage (an echo; nothing is stored) and lumtara_describe_capabilities
// (every registered tool of every module, read from the registry at call time). Neither fails.
class LumtaraMetaTools {
 public:
  // Once both are there, the scene id and the stage are echoed whatever they are; nothing is
  // compared with the stages clients are shown.
  struct StageArguments {
    platform::Json sceneId;
    platform::Json stage;
    static mcp::ArgumentFields<StageArguments> argumentFields();
  };
  // Any text filters by that prefix, shown namespace or not; anything else is "all".
  struct CapabilitiesArguments {
    std::string namespaceName = "all";
    static mcp::ArgumentFields<CapabilitiesArguments> argumentFields();
  };

  // Held weakly: the registry holds the module that holds these tools.
  explicit LumtaraMetaTools(std::weak_ptr<mcp::ToolRegistry> registry) : registry_(std::move(registry)) {}

  std::vector<mcp::ToolDefinition> all() const;

  static platform::Json setWorkflowStage(const StageArguments& arguments);
  platform::Json describeCapabilities(const CapabilitiesArguments& arguments) const;

 private:
  std::weak_ptr<mcp::ToolRegistry> registry_;
};

}  // namespace quorlin::lumtara
