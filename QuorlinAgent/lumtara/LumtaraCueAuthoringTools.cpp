/*
 * Declares the four MCP timeline-editing tools and how each reads its arguments. all() pairs each
 * tool name and description with a handler that calls the matching edit method. Each edit builds
 * the new JSON element before the transaction, then changes the scene document in place inside a
 * lambda given to mutateScene. A throw from that lambda leaves the scene unwritten. Each method's
 * return value echoes what it wrote.
 */
#include "QuorlinAgent/lumtara/LumtaraCueAuthoringTools.h"

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"
#include "QuorlinAgent/mcp/ToolSchema.h"

namespace quorlin::lumtara {

namespace {

using platform::Json;

using mcp::ArgumentReading;

// For example, typeSchema("string") gives {"type":"string"}.
Json typeSchema(Json type) { return {{"type", std::move(type)}}; }

// A text of what the edit creates, left out when of another type.
template <class Arguments, class T>
mcp::ArgumentField<Arguments> partField(T Arguments::*member, std::string name) {
  return mcp::field(member, std::move(name), typeSchema("string")).reading(ArgumentReading::droppedWhenOtherType);
}

// Writes the key only when the text is present, so an absent name leaves no "name" key rather than
// a null one.
void copyText(const std::optional<std::string>& text, const char* name, Json& into) {
  if (text) into[name] = *text;
}

// A folder whose "id" is missing or not a string never matches.
bool hasID(const Json& folder, const std::string& id) {
  auto found = folder.find("id");
  return found != folder.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

}  // namespace

mcp::ArgumentFields<LumtaraCueAuthoringTools::ShotArguments> LumtaraCueAuthoringTools::ShotArguments::argumentFields() {
  // The parent folder's schema admits a string or null; a value of any other type is dropped,
  // leaving the optional empty.
  return {idField(&ShotArguments::sceneId, "sceneId"), partField(&ShotArguments::name, "name"),
          mcp::field(&ShotArguments::parentFolderId, "parentFolderId", typeSchema(Json::array({"string", "null"})))
              .reading(ArgumentReading::droppedWhenOtherType),
          partField(&ShotArguments::color, "color")};
}

mcp::ArgumentFields<LumtaraCueAuthoringTools::CueArguments> LumtaraCueAuthoringTools::CueArguments::argumentFields() {
  // parentFolderId is declared required, yet read with elseDefault, so a value of another type
  // leaves the empty string. atSeconds stays null unless it is a number.
  return {idField(&CueArguments::sceneId, "sceneId"),
          mcp::field(&CueArguments::parentFolderId, "parentFolderId", typeSchema("string"))
              .required()
              .reading(ArgumentReading::elseDefault),
          partField(&CueArguments::name, "name"),
          mcp::field(&CueArguments::atSeconds, "atSeconds", typeSchema("number"))
              .reading(ArgumentReading::asItCameWhenOfType),
          partField(&CueArguments::color, "color"),
          partField(&CueArguments::cueId, "cueId")};
}

mcp::ArgumentFields<LumtaraCueAuthoringTools::KeyframeArguments>
LumtaraCueAuthoringTools::KeyframeArguments::argumentFields() {
  // A keyframe of another type is not read, so the struct's empty-object default remains.
  return {idField(&KeyframeArguments::sceneId, "sceneId"), idField(&KeyframeArguments::cueId, "cueId"),
          idField(&KeyframeArguments::shapeId, "shapeId"),
          mcp::field(&KeyframeArguments::keyframe, "keyframe", typeSchema("object"))
              .required()
              .reading(ArgumentReading::asItCameWhenOfType)};
}

mcp::ArgumentFields<LumtaraCueAuthoringTools::RetimeArguments>
LumtaraCueAuthoringTools::RetimeArguments::argumentFields() {
  return {idField(&RetimeArguments::sceneId, "sceneId"), idField(&RetimeArguments::cueId, "cueId"),
          mcp::field(&RetimeArguments::atSeconds, "atSeconds", typeSchema("number"))
              .required()
              .reading(ArgumentReading::asItCameWhenOfType)};
}

std::vector<mcp::ToolDefinition> LumtaraCueAuthoringTools::all() const {
  // Each handler captures its own copy of the tools, so the definitions do not refer back to this
  // object.
  auto tools = *this;
  // The template parameter is deduced from the edit method's pointer, so one lambda declares all
  // four tools with their own argument types; the caller's identity is ignored.
  auto declare = [tools]<class Arguments>(const char* name, const char* description,
                                          Json (LumtaraCueAuthoringTools::*edit)(const Arguments&) const) {
    return mcp::declareTool<Arguments>(
        name, description,
        [tools, edit](const Arguments& arguments, const mcp::Identity&) { return (tools.*edit)(arguments); });
  };
  return {
      declare("lumtara_create_shot", LumtaraTexts::createShotDescription, &LumtaraCueAuthoringTools::createShot),
      declare("lumtara_create_cue", LumtaraTexts::createCueDescription, &LumtaraCueAuthoringTools::createCue),
      declare("lumtara_upsert_keyframe", LumtaraTexts::upsertKeyframeDescription,
              &LumtaraCueAuthoringTools::upsertKeyframe),
      declare("lumtara_retime_cue", LumtaraTexts::retimeCueDescription, &LumtaraCueAuthoringTools::retimeCue),
  };
}

Json LumtaraCueAuthoringTools::createShot(const ShotArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  // The new id is drawn before the transaction, so it stays the same if mutateScene runs the
  // lambda again.
  Json shot = {{"id", newUUID()}, {"kind", "shot"}};
  copyText(arguments.name, "name", shot);
  copyText(arguments.parentFolderId, "parentFolderId", shot);
  copyText(arguments.color, "color", shot);
  access_.mutateScene(sceneID, [&](Json& document) { editableList(document, "folders", sceneID).push_back(shot); });
  return {{"shot", std::move(shot)}};
}

Json LumtaraCueAuthoringTools::createCue(const CueArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  // Uses the given cue id or a fresh one. parentFolderId is always written, even when it is "".
  Json cue = {
      {"id", arguments.cueId.value_or(newUUID())}, {"kind", "cue"}, {"parentFolderId", arguments.parentFolderId}};
  copyText(arguments.name, "name", cue);
  if (!arguments.atSeconds.is_null()) cue["atSeconds"] = arguments.atSeconds;
  copyText(arguments.color, "color", cue);
  // Read back from the built cue so that both id sources go through the same string.
  const std::string cueID = cue["id"];

  access_.mutateScene(sceneID, [&](Json& document) {
    Json& folders = editableList(document, "folders", sceneID);
    Json& cues = editableObject(document, "cues", sceneID);
    // A second folder with the id, and an empty body over the cue's keyframes, would lose them.
    bool used = cues.contains(cueID) ||
                std::any_of(folders.begin(), folders.end(), [&](const Json& folder) { return hasID(folder, cueID); });
    if (used) throw lumtaraError(LumtaraErrorCode::conflict, LumtaraTexts::cueExists(cueID));
    folders.push_back(cue);
    // The new cue starts with an empty keyframe body.
    cues[cueID] = Json::object();
  });
  return {{"cue", std::move(cue)}};
}

Json LumtaraCueAuthoringTools::upsertKeyframe(const KeyframeArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  const std::string& cueID = arguments.cueId;
  const std::string& shapeID = arguments.shapeId;
  Json keyframe = arguments.keyframe;

  access_.mutateScene(sceneID, [&](Json& document) {
    Json& cues = editableObject(document, "cues", sceneID);
    // operator[] creates a null entry when the cue has no body yet, and the next line turns it
    // into an object. No check is made that a cue folder with this id exists.
    Json& body = cues[cueID];
    if (body.is_null()) body = Json::object();
    if (!body.is_object()) throw malformedContainer(sceneID, "cues\" entry \"" + cueID);
    // Replaces any earlier keyframe of the shape as a whole, without merging.
    body[shapeID] = keyframe;
  });
  return {{"cueId", cueID}, {"shapeId", shapeID}, {"keyframe", std::move(keyframe)}};
}

Json LumtaraCueAuthoringTools::retimeCue(const RetimeArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  const std::string& cueID = arguments.cueId;
  // A time that is absent or of another type becomes 0.
  Json at = arguments.atSeconds.is_null() ? Json(0) : arguments.atSeconds;

  access_.mutateScene(sceneID, [&](Json& document) {
    Json& folders = editableList(document, "folders", sceneID);
    // Only the first folder with the id is changed. When none matches, no folder is changed, and
    // the reply still reports the time.
    for (auto& folder : folders) {
      if (!hasID(folder, cueID)) continue;
      folder["atSeconds"] = at;
      break;
    }
  });
  return {{"cueId", cueID}, {"atSeconds", std::move(at)}};
}

}  // namespace quorlin::lumtara
