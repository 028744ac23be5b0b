#include "QuorlinAgent/lumtara/LumtaraStubTools.h"

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Error.h"

namespace quorlin::lumtara {

namespace {

using platform::Json;

constexpr std::int64_t kDiagramMaxTokens = 1024;
constexpr const char* kDefaultMimeType = "image/jpeg";

Json schema(const std::vector<std::pair<std::string, const char*>>& properties, std::vector<std::string> required) {
  std::vector<std::pair<std::string, Json>> typed;
  typed.reserve(properties.size());
  for (auto& [name, type] : properties) typed.emplace_back(name, Json{{"type", type}});
  return mcp::objectSchema(std::move(typed), std::move(required));
}

Json nothingExtra(const Json&) { return Json::object(); }

}  // namespace

mcp::ToolDefinition::Handler LumtaraStubTools::stubHandler(std::string message, Extra extra) {
  return [message = std::move(message), extra = std::move(extra)](const Json& arguments, const mcp::Identity&) {
    Json result = {{"status", "phase1_stub"}, {"message", message}};
    Json extraKeys = extra(arguments);
    for (const auto& [key, value] : extraKeys.items()) result[key] = value;
    return result;
  };
}

std::vector<mcp::ToolDefinition> LumtaraStubTools::all() const {
  auto tools = *this;
  auto snapshotsExtra = [](const Json& arguments) {
    auto sceneID = arguments.is_object() ? arguments.find("sceneId") : arguments.end();
    return Json{{"sceneId", arguments.is_object() && sceneID != arguments.end() ? *sceneID : Json("")},
                {"snapshots", Json::array()}};
  };
  return {
      {"lumtara_list_snapshots",
       LumtaraTexts::listSnapshotsDescription,
       schema({{"sceneId", "string"}, {"limit", "integer"}}, {"sceneId"}),
       stubHandler(LumtaraTexts::listSnapshotsMessage, snapshotsExtra),
       {}},
      {"lumtara_rollback_snapshot",
       LumtaraTexts::rollbackSnapshotDescription,
       schema({{"sceneId", "string"}, {"versionId", "integer"}}, {"sceneId", "versionId"}),
       stubHandler(LumtaraTexts::rollbackSnapshotMessage, nothingExtra),
       {}},
      {"lumtara_ingest_diagram",
       LumtaraTexts::ingestDiagramDescription,
       schema({{"projectId", "string"},
               {"imageBase64", "string"},
               {"mimeType", "string"},
               {"prompt", "string"},
               {"mode", "string"}},
              {"projectId", "imageBase64"}),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.ingestDiagram(arguments); },
       {}},
      {"lumtara_ingest_script",
       LumtaraTexts::ingestScriptDescription,
       schema({{"projectId", "string"}, {"scriptText", "string"}, {"scriptUrl", "string"}}, {"projectId"}),
       stubHandler(LumtaraTexts::ingestScriptMessage, nothingExtra),
       {}},
      {"lumtara_propose_lighting_plan",
       LumtaraTexts::proposeLightingPlanDescription,
       schema({{"sceneId", "string"}, {"hints", "string"}}, {"sceneId"}),
       stubHandler(LumtaraTexts::proposeLightingPlanMessage, nothingExtra),
       {}},
      {"lumtara_propose_shotlist",
       LumtaraTexts::proposeShotlistDescription,
       schema({{"sceneId", "string"}, {"scriptText", "string"}, {"hints", "string"}}, {}),
       stubHandler(LumtaraTexts::proposeShotlistMessage, nothingExtra),
       {}},
  };
}

Json LumtaraStubTools::ingestDiagram(const Json& arguments) const {
  auto projectID = mcp::textValue(arguments, "projectId");
  auto imageText = mcp::textValue(arguments, "imageBase64");
  std::optional<std::string> image = imageText ? platform::base64Decode(*imageText) : std::nullopt;
  if (!projectID || !image) throw mcp::argumentError(localai::kAIErrorDomain, LumtaraTexts::diagramArgumentsRequired);
  std::string mimeType = mcp::textValue(arguments, "mimeType").value_or(kDefaultMimeType);
  std::string prompt = mcp::textValue(arguments, "prompt").value_or(LumtaraTexts::defaultDiagramPrompt);

  if (!providers_) return {{"status", "no_provider"}, {"message", LumtaraTexts::visionRegistryMissing}};
  providers_->refreshIfStale(now_());
  if (!providers_->hasVisionProvider())
    return {{"status", "no_provider"}, {"message", providers_->visionUnavailableReason()}};
  try {
    auto answer = providers_->runVision(prompt, *image, mimeType, kDiagramMaxTokens);
    return {{"status", "ok"},
            {"projectId", *projectID},
            {"providerId", answer.providerID},
            {"modelUsed", answer.modelUsed},
            {"rawText", answer.text}};
  } catch (...) {
    // A failed run is part of the answer, not a failure of the call.
    return {{"status", "error"}, {"message", platform::describe(std::current_exception())}};
  }
}

}  // namespace quorlin::lumtara
