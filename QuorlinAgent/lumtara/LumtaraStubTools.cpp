/*
 * Declares how the six Lumtara tools that change no scene read their arguments, builds their
 * definitions, and runs the diagram ingest. The five planned tools share stubHandler and answer a
 * fixed message. all() copies this object into the ingest's handler and wraps the planned tools in
 * onlyReading. It also places them around the ingest so clients see snapshots, rollback, ingest
 * diagram, script, lighting and shotlist, in that order. ingestDiagram checks its two required
 * arguments first, then consults the vision registry, turning each later outcome into a status
 * object rather than an error.
 */
#include "QuorlinAgent/lumtara/LumtaraStubTools.h"

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Error.h"

namespace quorlin::lumtara {

namespace {

using platform::Json;

using mcp::ArgumentReading;

// Passed as maxTokens on every vision run; no call argument can change it.
constexpr std::int64_t kDiagramMaxTokens = 1024;

// A member the tool takes as it came, of whatever type; `type` is what clients are shown.
template <class Arguments>
mcp::ArgumentField<Arguments> anyValueField(Json Arguments::*member, std::string name, const char* type = "string") {
  // The schema only advertises `type` to clients; with asItCame the member keeps the JSON as sent,
  // so a limit of "ten" arrives as a string and nothing refuses it.
  return mcp::field(member, std::move(name), Json{{"type", type}}).reading(ArgumentReading::asItCame);
}

}  // namespace

// Only sceneId is required; limit is accepted but no handler reads it.
mcp::ArgumentFields<LumtaraStubTools::SnapshotsArguments> LumtaraStubTools::SnapshotsArguments::argumentFields() {
  return {anyValueField(&SnapshotsArguments::sceneId, "sceneId").required(),
          anyValueField(&SnapshotsArguments::limit, "limit", "integer")};
}

mcp::ArgumentFields<LumtaraStubTools::RollbackArguments> LumtaraStubTools::RollbackArguments::argumentFields() {
  return {anyValueField(&RollbackArguments::sceneId, "sceneId").required(),
          anyValueField(&RollbackArguments::versionId, "versionId", "integer").required()};
}

// Neither scriptText nor scriptUrl is required, so a call with just projectId is accepted.
mcp::ArgumentFields<LumtaraStubTools::ScriptArguments> LumtaraStubTools::ScriptArguments::argumentFields() {
  return {anyValueField(&ScriptArguments::projectId, "projectId").required(),
          anyValueField(&ScriptArguments::scriptText, "scriptText"),
          anyValueField(&ScriptArguments::scriptUrl, "scriptUrl")};
}

mcp::ArgumentFields<LumtaraStubTools::LightingArguments> LumtaraStubTools::LightingArguments::argumentFields() {
  return {anyValueField(&LightingArguments::sceneId, "sceneId").required(),
          anyValueField(&LightingArguments::hints, "hints")};
}

// Nothing is required here, so an empty arguments object is a valid call.
mcp::ArgumentFields<LumtaraStubTools::ShotlistArguments> LumtaraStubTools::ShotlistArguments::argumentFields() {
  return {anyValueField(&ShotlistArguments::sceneId, "sceneId"),
          anyValueField(&ShotlistArguments::scriptText, "scriptText"),
          anyValueField(&ShotlistArguments::hints, "hints")};
}

mcp::ArgumentFields<LumtaraStubTools::DiagramArguments> LumtaraStubTools::DiagramArguments::argumentFields() {
  using Diagram = DiagramArguments;
  // The two requiredByTool fields reach ingestDiagram even when missing or of the wrong type, so
  // the refusal is diagramArgumentsRequired. The elseDefault fields keep the member initialisers,
  // "image/jpeg" and defaultDiagramPrompt, when absent or not text.
  return {mcp::field(&Diagram::projectId, "projectId", mcp::stringSchema())
              .requiredByTool()
              .reading(ArgumentReading::checkedByTool),
          mcp::field(&Diagram::imageBase64, "imageBase64", mcp::stringSchema())
              .requiredByTool()
              .reading(ArgumentReading::checkedByTool),
          mcp::field(&Diagram::mimeType, "mimeType", mcp::stringSchema()).reading(ArgumentReading::elseDefault),
          mcp::field(&Diagram::prompt, "prompt", mcp::stringSchema()).reading(ArgumentReading::elseDefault),
          anyValueField(&Diagram::mode, "mode")};
}

std::vector<mcp::ToolDefinition> LumtaraStubTools::all() const {
  // A copy owns its own shared_ptr to the providers and its own clock, so the ingest handler stays
  // usable after this object is destroyed.
  auto tools = *this;
  // Adds the sceneId as sent and an empty list, e.g. sceneId "S1" answers
  // {"status":"phase1_stub","message":…,"sceneId":"S1","snapshots":[]}.
  Extra<SnapshotsArguments> snapshotsExtra = [](const SnapshotsArguments& arguments) {
    return Json{{"sceneId", arguments.sceneId}, {"snapshots", Json::array()}};
  };
  // The stubs store and send nothing; the diagram's ingest sends the picture to a vision provider,
  // so it is left as a tool that may change something.
  auto all = mcp::onlyReading({
      mcp::declareTool<SnapshotsArguments>("lumtara_list_snapshots", LumtaraTexts::listSnapshotsDescription,
                                           stubHandler(LumtaraTexts::listSnapshotsMessage, snapshotsExtra)),
      mcp::declareTool<RollbackArguments>("lumtara_rollback_snapshot", LumtaraTexts::rollbackSnapshotDescription,
                                          stubHandler<RollbackArguments>(LumtaraTexts::rollbackSnapshotMessage, {})),
  });
  // Pushed after the first reading batch and before the second, which fixes the ingest's place in
  // the order clients see.
  all.push_back(mcp::declareTool<DiagramArguments>(
      "lumtara_ingest_diagram", LumtaraTexts::ingestDiagramDescription,
      [tools](const DiagramArguments& arguments, const mcp::Identity&) { return tools.ingestDiagram(arguments); }));
  // The second batch is moved in element by element so it follows the ingest rather than replacing
  // the list.
  for (auto& stub : mcp::onlyReading({
           mcp::declareTool<ScriptArguments>("lumtara_ingest_script", LumtaraTexts::ingestScriptDescription,
                                             stubHandler<ScriptArguments>(LumtaraTexts::ingestScriptMessage, {})),
           mcp::declareTool<LightingArguments>(
               "lumtara_propose_lighting_plan", LumtaraTexts::proposeLightingPlanDescription,
               stubHandler<LightingArguments>(LumtaraTexts::proposeLightingPlanMessage, {})),
           mcp::declareTool<ShotlistArguments>(
               "lumtara_propose_shotlist", LumtaraTexts::proposeShotlistDescription,
               stubHandler<ShotlistArguments>(LumtaraTexts::proposeShotlistMessage, {})),
       }))
    all.push_back(std::move(stub));
  return all;
}

Json LumtaraStubTools::ingestDiagram(const DiagramArguments& arguments) const {
  const auto& projectID = arguments.projectId.value;
  const auto& imageText = arguments.imageBase64.value;
  // A missing image and one that fails to decode both leave `image` empty, so the two cases share
  // the refusal below.
  std::optional<std::string> image = imageText ? platform::base64Decode(*imageText) : std::nullopt;
  // Thrown before any provider is touched; only this check makes the call fail rather than answer.
  if (!projectID || !image) throw mcp::argumentError(localai::kAIErrorDomain, LumtaraTexts::diagramArgumentsRequired);
  const std::string& mimeType = arguments.mimeType;
  const std::string& prompt = arguments.prompt;

  // A null registry answers at once, without reading the clock or refreshing anything.
  if (!providers_) return {{"status", "no_provider"}, {"message", LumtaraTexts::visionRegistryMissing}};
  // Refreshing first keeps a stale snapshot from reporting a provider that has gone, or missing
  // one that has appeared.
  providers_->refreshIfStale(now_());
  if (!providers_->hasVisionProvider())
    return {{"status", "no_provider"}, {"message", providers_->visionUnavailableReason()}};
  try {
    // runVision chooses a provider again, so one lost since hasVisionProvider surfaces as a throw
    // and lands in the "error" answer below.
    auto answer = providers_->runVision(prompt, *image, mimeType, kDiagramMaxTokens);
    // projectId is echoed as given; nothing checks that such a project exists.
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
