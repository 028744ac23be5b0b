#include "QuorlinAgent/lumtara/LumtaraReadTools.h"

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara {

namespace {

using platform::Json;

constexpr std::int64_t kDefaultProjectLimit = 50;

Json stringProperties(std::initializer_list<const char*> names, std::vector<std::string> required) {
  std::vector<std::pair<std::string, Json>> properties;
  for (const char* name : names) properties.emplace_back(name, mcp::stringSchema());
  return mcp::objectSchema(std::move(properties), std::move(required));
}

// The value under `key` when it is a list of objects; an empty list otherwise.
Json objectList(const Json& document, const char* key) {
  auto found = document.find(key);
  if (found == document.end() || !isArrayOfObjects(*found)) return Json::array();
  return *found;
}

// The text field matches only when present, text, and equal case for case.
bool fieldEquals(const Json& object, const char* key, const std::string& text) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

Json foldersOfKind(const Json& document, const char* kind) {
  Json kept = Json::array();
  for (auto& folder : objectList(document, "folders"))
    if (fieldEquals(folder, "kind", kind)) kept.push_back(std::move(folder));
  return kept;
}

Json limitSchema() {
  Json schema = mcp::integerSchema(1, std::nullopt, LumtaraTexts::projectLimitArgument);
  schema["default"] = kDefaultProjectLimit;
  return schema;
}

Json counted(const std::string& sceneID, const char* listKey, Json list) {
  auto count = static_cast<std::int64_t>(list.size());
  return {{"sceneId", sceneID}, {"count", count}, {listKey, std::move(list)}};
}

}  // namespace

std::vector<mcp::ToolDefinition> LumtaraReadTools::all() const {
  auto tools = *this;
  auto handler = [tools](Json (LumtaraReadTools::*read)(const Json&) const) {
    return [tools, read](const Json& arguments, const mcp::Identity&) { return (tools.*read)(arguments); };
  };
  return {
      {"lumtara_list_projects",
       LumtaraTexts::listProjectsDescription,
       mcp::objectSchema({{"limit", limitSchema()}}),
       [tools](const Json& arguments, const mcp::Identity& caller) { return tools.listProjects(arguments, caller); },
       {},
       {"limit"}},  // a limit below 1 is used and echoed as given
      {"lumtara_list_scenes",
       LumtaraTexts::listScenesDescription,
       stringProperties({"projectId"}, {"projectId"}),
       handler(&LumtaraReadTools::listScenes),
       {}},
      {"lumtara_get_scene",
       LumtaraTexts::getSceneDescription,
       stringProperties({"sceneId"}, {"sceneId"}),
       handler(&LumtaraReadTools::getScene),
       {}},
      {"lumtara_list_shapes",
       LumtaraTexts::listShapesDescription,
       stringProperties({"sceneId", "kind", "layerId"}, {"sceneId"}),
       handler(&LumtaraReadTools::listShapes),
       {}},
      {"lumtara_get_shape",
       LumtaraTexts::getShapeDescription,
       stringProperties({"sceneId", "shapeId"}, {"sceneId", "shapeId"}),
       handler(&LumtaraReadTools::getShape),
       {}},
      {"lumtara_get_cue",
       LumtaraTexts::getCueDescription,
       stringProperties({"sceneId", "cueId"}, {"sceneId", "cueId"}),
       handler(&LumtaraReadTools::getCue),
       {}},
      {"lumtara_list_shots",
       LumtaraTexts::listShotsDescription,
       stringProperties({"sceneId"}, {"sceneId"}),
       handler(&LumtaraReadTools::listShots),
       {}},
      {"lumtara_list_cues",
       LumtaraTexts::listCuesDescription,
       stringProperties({"sceneId", "shotId"}, {"sceneId"}),
       handler(&LumtaraReadTools::listCues),
       {}},
  };
}

Json LumtaraReadTools::listProjects(const Json& arguments, const mcp::Identity& caller) const {
  // Neither the schema's minimum nor any bound applies: 0 and below list everything.
  std::int64_t limit = mcp::int64Argument(mcp::argumentValue(arguments, "limit")).value_or(kDefaultProjectLimit);
  Json projects = Json::array();
  for (const auto& meta : access_.queries().listMetadata(caller.userID, limit))
    projects.push_back({{"id", meta.id},
                        {"title", meta.title},
                        {"updatedAt", platform::formatInternetDateTime(meta.updatedAt)},
                        {"synced", meta.syncedAt.has_value()}});
  auto count = static_cast<std::int64_t>(projects.size());
  return {{"projects", std::move(projects)}, {"count", count}, {"limit", limit}};
}

Json LumtaraReadTools::listScenes(const Json& arguments) const {
  std::string projectID = mcp::textOrEmpty(arguments, "projectId");
  auto row = access_.queries().get(projectID);
  if (!row) throw lumtaraError(LumtaraErrorCode::notFound, LumtaraTexts::projectNotFound(projectID));
  Json scene = {{"id", row->id}, {"name", row->title}};
  // A document that does not parse leaves the row's id and title alone.
  if (auto document = platform::readJsonObject(row->data)) {
    auto meta = document->find("meta");
    if (meta != document->end() && meta->is_object())
      for (const auto& [key, value] : meta->items()) scene[key] = value;
  }
  return {{"scenes", Json::array({std::move(scene)})}};
}

Json LumtaraReadTools::getScene(const Json& arguments) const {
  return access_.loadScene(mcp::textOrEmpty(arguments, "sceneId")).second;
}

Json LumtaraReadTools::listShapes(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  auto kind = mcp::textValue(arguments, "kind");
  auto layerID = mcp::textValue(arguments, "layerId");
  auto row = access_.queries().get(sceneID);
  if (!row) return {{"shapes", Json::array()}};
  Json document = store::SnapshotCodec::decode(row->data);
  Json shapes = Json::array();
  for (auto& shape : objectList(document, "shapes")) {
    if (kind && !fieldEquals(shape, "kind", *kind)) continue;
    if (layerID && !fieldEquals(shape, "layerId", *layerID)) continue;
    shapes.push_back(std::move(shape));
  }
  return counted(sceneID, "shapes", std::move(shapes));
}

Json LumtaraReadTools::getShape(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  std::string shapeID = mcp::textOrEmpty(arguments, "shapeId");
  auto document = access_.loadScene(sceneID).second;
  for (auto& shape : objectList(document, "shapes"))
    if (fieldEquals(shape, "id", shapeID)) return {{"shape", std::move(shape)}};
  throw lumtaraError(LumtaraErrorCode::notFound, LumtaraTexts::shapeNotFound(shapeID, sceneID));
}

Json LumtaraReadTools::getCue(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  std::string cueID = mcp::textOrEmpty(arguments, "cueId");
  auto document = access_.loadScene(sceneID).second;
  auto cues = document.find("cues");
  if (cues == document.end() || !cues->is_object() || !cues->contains(cueID))
    throw lumtaraError(LumtaraErrorCode::notFound, LumtaraTexts::cueNotFound(cueID));
  return {{"cueId", cueID}, {"cue", (*cues)[cueID]}};
}

Json LumtaraReadTools::listShots(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  auto row = access_.queries().get(sceneID);
  if (!row) return {{"shots", Json::array()}};
  return counted(sceneID, "shots", foldersOfKind(store::SnapshotCodec::decode(row->data), "shot"));
}

Json LumtaraReadTools::listCues(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  auto shotID = mcp::textValue(arguments, "shotId");
  auto row = access_.queries().get(sceneID);
  if (!row) return {{"cues", Json::array()}};
  Json cues = Json::array();
  for (auto& cue : foldersOfKind(store::SnapshotCodec::decode(row->data), "cue"))
    if (!shotID || fieldEquals(cue, "parentFolderId", *shotID)) cues.push_back(std::move(cue));
  return counted(sceneID, "cues", std::move(cues));
}

}  // namespace quorlin::lumtara
