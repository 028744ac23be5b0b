#include "QuorlinAgent/lumtara/LumtaraStubTools.h"

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Error.h"

namespace quorlin::lumtara {

namespace {

using platform::Json;

constexpr std::int64_t kDiagramMaxTokens = 1024;
constexpr const char* kDefaultMimeType = "image/jpeg";
constexpr const char* kDefaultPrompt =
    "Describe this blocking diagram. Return JSON with walls, characters, cameras, lights.";
constexpr const char* kArgumentsRequired = "lumtara_ingest_diagram: projectId + imageBase64 required";
constexpr const char* kRegistryMissing = "Local AI registry is unavailable for Lumtara tools";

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
       "Phase-1 stub: snapshot history lands in T2.5 when the lumtara_snapshots table ships.",
       schema({{"sceneId", "string"}, {"limit", "integer"}}, {"sceneId"}),
       stubHandler("Snapshot history is not yet wired to the local store. Track T2.5.", snapshotsExtra),
       {}},
      {"lumtara_rollback_snapshot",
       "Phase-1 stub: rollback waits for the snapshots table (T2.5).",
       schema({{"sceneId", "string"}, {"versionId", "integer"}}, {"sceneId", "versionId"}),
       stubHandler("Rollback unavailable until snapshot history ships in T2.5.", nothingExtra),
       {}},
      {"lumtara_ingest_diagram",
       "Run vision analysis on a blocking diagram image. Returns the model's raw text response and the provider "
       "that answered.",
       schema({{"projectId", "string"},
               {"imageBase64", "string"},
               {"mimeType", "string"},
               {"prompt", "string"},
               {"mode", "string"}},
              {"projectId", "imageBase64"}),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.ingestDiagram(arguments); },
       {}},
      {"lumtara_ingest_script",
       "Phase-1 stub: script-to-plan ingest mirrors the Node Phase-1 stub. Phase 4 backs it.",
       schema({{"projectId", "string"}, {"scriptText", "string"}, {"scriptUrl", "string"}}, {"projectId"}),
       stubHandler("Script ingest returns a plan only in Phase 1; backing lands in Phase 4 (quorlin-manager).",
                   nothingExtra),
       {}},
      {"lumtara_propose_lighting_plan",
       "Phase-1 stub: lighting-planner agent runs in Phase 4.",
       schema({{"sceneId", "string"}, {"hints", "string"}}, {"sceneId"}),
       stubHandler("Lighting plan synthesis ships in Phase 4 via quorlin-manager.", nothingExtra),
       {}},
      {"lumtara_propose_shotlist",
       "Phase-1 stub: shotlist synthesis runs in Phase 4.",
       schema({{"sceneId", "string"}, {"scriptText", "string"}, {"hints", "string"}}, {}),
       stubHandler("Shotlist synthesis ships in Phase 4 via quorlin-manager.", nothingExtra),
       {}},
  };
}

Json LumtaraStubTools::ingestDiagram(const Json& arguments) const {
  auto projectID = mcp::textValue(arguments, "projectId");
  auto imageText = mcp::textValue(arguments, "imageBase64");
  std::optional<std::string> image = imageText ? platform::base64Decode(*imageText) : std::nullopt;
  if (!projectID || !image) throw mcp::argumentError(localai::kAIErrorDomain, kArgumentsRequired);
  std::string mimeType = mcp::textValue(arguments, "mimeType").value_or(kDefaultMimeType);
  std::string prompt = mcp::textValue(arguments, "prompt").value_or(kDefaultPrompt);

  if (!providers_) return {{"status", "no_provider"}, {"message", kRegistryMissing}};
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
