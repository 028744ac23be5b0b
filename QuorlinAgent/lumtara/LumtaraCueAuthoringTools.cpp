#include "QuorlinAgent/lumtara/LumtaraCueAuthoringTools.h"

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"

namespace quorlin::lumtara {

namespace {

using platform::Json;

Json typeSchema(Json type) { return {{"type", std::move(type)}}; }

Json schema(const std::vector<std::pair<std::string, const char*>>& properties, std::vector<std::string> required) {
  std::vector<std::pair<std::string, Json>> typed;
  typed.reserve(properties.size());
  for (auto& [name, type] : properties) typed.emplace_back(name, typeSchema(type));
  return mcp::objectSchema(std::move(typed), std::move(required));
}

// A JSON number (not a boolean), as given.
std::optional<Json> numberValue(const Json& arguments, const char* name) {
  const Json& value = mcp::argumentValue(arguments, name);
  if (!value.is_number()) return std::nullopt;
  return value;
}

void copyText(const Json& arguments, const char* name, Json& into) {
  if (auto text = mcp::textValue(arguments, name)) into[name] = *text;
}

bool hasID(const Json& folder, const std::string& id) {
  auto found = folder.find("id");
  return found != folder.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

}  // namespace

std::vector<mcp::ToolDefinition> LumtaraCueAuthoringTools::all() const {
  auto tools = *this;
  auto handler = [tools](Json (LumtaraCueAuthoringTools::*edit)(const Json&) const) {
    return [tools, edit](const Json& arguments, const mcp::Identity&) { return (tools.*edit)(arguments); };
  };
  Json parentFolder = typeSchema(Json::array({"string", "null"}));
  return {
      {"lumtara_create_shot",
       LumtaraTexts::createShotDescription,
       mcp::objectSchema({{"sceneId", typeSchema("string")},
                          {"name", typeSchema("string")},
                          {"parentFolderId", parentFolder},
                          {"color", typeSchema("string")}},
                         {"sceneId"}),
       handler(&LumtaraCueAuthoringTools::createShot),
       {}},
      {"lumtara_create_cue",
       LumtaraTexts::createCueDescription,
       schema({{"sceneId", "string"},
               {"parentFolderId", "string"},
               {"name", "string"},
               {"atSeconds", "number"},
               {"color", "string"},
               {"cueId", "string"}},
              {"sceneId", "parentFolderId"}),
       handler(&LumtaraCueAuthoringTools::createCue),
       {}},
      {"lumtara_upsert_keyframe",
       LumtaraTexts::upsertKeyframeDescription,
       schema({{"sceneId", "string"}, {"cueId", "string"}, {"shapeId", "string"}, {"keyframe", "object"}},
              {"sceneId", "cueId", "shapeId", "keyframe"}),
       handler(&LumtaraCueAuthoringTools::upsertKeyframe),
       {}},
      {"lumtara_retime_cue",
       LumtaraTexts::retimeCueDescription,
       schema({{"sceneId", "string"}, {"cueId", "string"}, {"atSeconds", "number"}}, {"sceneId", "cueId", "atSeconds"}),
       handler(&LumtaraCueAuthoringTools::retimeCue),
       {}},
  };
}

Json LumtaraCueAuthoringTools::createShot(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  Json shot = {{"id", newUUID()}, {"kind", "shot"}};
  for (const char* name : {"name", "parentFolderId", "color"}) copyText(arguments, name, shot);
  access_.mutateScene(sceneID, [&](Json& document) { editableList(document, "folders", sceneID).push_back(shot); });
  return {{"shot", std::move(shot)}};
}

Json LumtaraCueAuthoringTools::createCue(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  Json cue = {{"id", mcp::textValue(arguments, "cueId").value_or(newUUID())},
              {"kind", "cue"},
              {"parentFolderId", mcp::textOrEmpty(arguments, "parentFolderId")}};
  copyText(arguments, "name", cue);
  if (auto at = numberValue(arguments, "atSeconds")) cue["atSeconds"] = *at;
  copyText(arguments, "color", cue);
  const std::string cueID = cue["id"];

  access_.mutateScene(sceneID, [&](Json& document) {
    Json& folders = editableList(document, "folders", sceneID);
    Json& cues = editableObject(document, "cues", sceneID);
    // A second folder with the id, and an empty body over the cue's keyframes, would lose them.
    bool used = cues.contains(cueID) ||
                std::any_of(folders.begin(), folders.end(), [&](const Json& folder) { return hasID(folder, cueID); });
    if (used) throw lumtaraError(LumtaraErrorCode::conflict, LumtaraTexts::cueExists(cueID));
    folders.push_back(cue);
    cues[cueID] = Json::object();
  });
  return {{"cue", std::move(cue)}};
}

Json LumtaraCueAuthoringTools::upsertKeyframe(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  std::string cueID = mcp::textOrEmpty(arguments, "cueId");
  std::string shapeID = mcp::textOrEmpty(arguments, "shapeId");
  const Json& given = mcp::argumentValue(arguments, "keyframe");
  Json keyframe = given.is_object() ? given : Json::object();

  access_.mutateScene(sceneID, [&](Json& document) {
    Json& cues = editableObject(document, "cues", sceneID);
    Json& body = cues[cueID];
    if (body.is_null()) body = Json::object();
    if (!body.is_object()) throw malformedContainer(sceneID, "cues\" entry \"" + cueID);
    body[shapeID] = keyframe;
  });
  return {{"cueId", cueID}, {"shapeId", shapeID}, {"keyframe", std::move(keyframe)}};
}

Json LumtaraCueAuthoringTools::retimeCue(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  std::string cueID = mcp::textOrEmpty(arguments, "cueId");
  Json at = numberValue(arguments, "atSeconds").value_or(Json(0));

  access_.mutateScene(sceneID, [&](Json& document) {
    Json& folders = editableList(document, "folders", sceneID);
    for (auto& folder : folders) {
      if (!hasID(folder, cueID)) continue;
      folder["atSeconds"] = at;
      break;
    }
  });
  return {{"cueId", cueID}, {"atSeconds", std::move(at)}};
}

}  // namespace quorlin::lumtara
