#include "QuorlinAgent/lumtara/LumtaraMetaTools.h"

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"

namespace quorlin::lumtara {

namespace {

using platform::Json;

// The member as given, of whatever type; the empty text when missing.
Json valueOrEmptyText(const Json& arguments, const char* name) {
  if (!arguments.is_object() || !arguments.contains(name)) return "";
  return arguments.at(name);
}

}  // namespace

std::vector<mcp::ToolDefinition> LumtaraMetaTools::all() const {
  auto tools = *this;
  return {
      {"lumtara_set_workflow_stage",
       LumtaraTexts::setWorkflowStageDescription,
       mcp::objectSchema({{"sceneId", mcp::stringSchema()},
                          {"stage", mcp::enumSchema({"Location", "Blocking", "Camera", "Lighting", "Export"})}},
                         {"sceneId", "stage"}),
       [](const Json& arguments, const mcp::Identity&) { return setWorkflowStage(arguments); },
       {}},
      {"lumtara_describe_capabilities",
       LumtaraTexts::describeCapabilitiesDescription,
       mcp::objectSchema({{"namespace", mcp::enumSchema({"lumtara", "gravellion", "quorlin", "all"})}}),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.describeCapabilities(arguments); },
       {}},
  };
}

Json LumtaraMetaTools::setWorkflowStage(const Json& arguments) {
  return {{"sceneId", valueOrEmptyText(arguments, "sceneId")},
          {"stage", valueOrEmptyText(arguments, "stage")},
          {"applied", false},
          {"message", LumtaraTexts::workflowStageMessage}};
}

Json LumtaraMetaTools::describeCapabilities(const Json& arguments) const {
  std::string filter = mcp::textValue(arguments, "namespace").value_or("all");
  std::string prefix = filter + "_";
  Json tools = Json::array();
  if (auto registry = registry_.lock()) {
    for (const auto& tool : *registry->snapshot()) {
      if (filter != "all" && !tool->name.starts_with(prefix)) continue;
      tools.push_back({{"name", tool->name}, {"description", tool->description}});
    }
  }
  auto count = static_cast<std::int64_t>(tools.size());
  return {{"count", count}, {"tools", std::move(tools)}};
}

}  // namespace quorlin::lumtara
