/*
 * Declares the two Lumtara meta tools through the mcp declaration helpers. Each argument struct
 * lists its fields and schemas, and all() binds one handler per tool. describeCapabilities lists
 * the registry's tools at call time, so tools registered after all() ran are included too.
 */
#include "QuorlinAgent/lumtara/LumtaraMetaTools.h"

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/ToolSchema.h"

namespace quorlin::lumtara {

using mcp::ArgumentReading;
using platform::Json;

mcp::ArgumentFields<LumtaraMetaTools::StageArguments> LumtaraMetaTools::StageArguments::argumentFields() {
  return {mcp::field(&StageArguments::sceneId, "sceneId", mcp::stringSchema())
              .required()
              .reading(ArgumentReading::asItCame),
          mcp::field(&StageArguments::stage, "stage",
                     mcp::enumSchema({"Location", "Blocking", "Camera", "Lighting", "Export"}))
              .required()
              .reading(ArgumentReading::asItCame)};
}

mcp::ArgumentFields<LumtaraMetaTools::CapabilitiesArguments> LumtaraMetaTools::CapabilitiesArguments::argumentFields() {
  // When no namespace is given, the struct's default "all" stays in place.
  return {mcp::field(&CapabilitiesArguments::namespaceName, "namespace",
                     mcp::enumSchema({"lumtara", "gravellion", "quorlin", "all"}))
              .reading(ArgumentReading::elseDefault)};
}

std::vector<mcp::ToolDefinition> LumtaraMetaTools::all() const {
  // The handler captures a copy of this object, including its weak registry pointer, so it does
  // not depend on this object outliving the returned definitions.
  auto tools = *this;
  return mcp::onlyReading({
      mcp::declareTool<StageArguments>(
          "lumtara_set_workflow_stage", LumtaraTexts::setWorkflowStageDescription,
          [](const StageArguments& arguments, const mcp::Identity&) { return setWorkflowStage(arguments); }),
      mcp::declareTool<CapabilitiesArguments>("lumtara_describe_capabilities",
                                              LumtaraTexts::describeCapabilitiesDescription,
                                              [tools](const CapabilitiesArguments& arguments, const mcp::Identity&) {
                                                return tools.describeCapabilities(arguments);
                                              }),
  });
}

Json LumtaraMetaTools::setWorkflowStage(const StageArguments& arguments) {
  return {{"sceneId", arguments.sceneId},
          {"stage", arguments.stage},
          {"applied", false},
          {"message", LumtaraTexts::workflowStageMessage}};
}

Json LumtaraMetaTools::describeCapabilities(const CapabilitiesArguments& arguments) const {
  const std::string& filter = arguments.namespaceName;
  // With the filter "lumtara", the prefix is "lumtara_": "lumtara_set_workflow_stage" passes and
  // "gravellion_x" does not. For "all", the prefix is built but never tested.
  std::string prefix = filter + "_";
  Json tools = Json::array();
  // If the registry is already gone, the reply is an empty list with a count of 0.
  if (auto registry = registry_.lock()) {
    for (const auto& tool : *registry->snapshot()) {
      if (filter != "all" && !tool->name.starts_with(prefix)) continue;
      tools.push_back({{"name", tool->name}, {"description", tool->description}});
    }
  }
  // The count is read before tools is moved into the reply.
  auto count = static_cast<std::int64_t>(tools.size());
  return {{"count", count}, {"tools", std::move(tools)}};
}

}  // namespace quorlin::lumtara
