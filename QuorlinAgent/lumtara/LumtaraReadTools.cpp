/*
 * Builds the read-only tool definitions and their handlers. Each argument struct's argumentFields
 * ties JSON argument names to its members with a reading rule; all() copies this object into every
 * handler so the definitions hold their own copy. Listing handlers fetch the row with
 * queries().get and answer an empty list when it is missing; getScene, getShape and getCue go
 * through loadScene. Filters compare text fields exactly, and the list replies carry the scene id
 * and a count through counted.
 */
#include "QuorlinAgent/lumtara/LumtaraReadTools.h"

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara {

namespace {

using mcp::ArgumentReading;
using platform::Json;

// The value under `key` when it is a list of objects; an empty list otherwise.
Json objectList(const Json& document, const char* key) {
  // Returns a copy, so callers may move elements out; a missing key or a value of another shape
  // gives an empty array, letting callers loop without checks.
  auto found = document.find(key);
  if (found == document.end() || !isArrayOfObjects(*found)) return Json::array();
  return *found;
}

// The text field matches only when present, text, and equal case for case.
bool fieldEquals(const Json& object, const char* key, const std::string& text) {
  auto found = object.find(key);
  // get_ref is reached only after is_string, so a non-text value is a mismatch rather than a type
  // error.
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

Json foldersOfKind(const Json& document, const char* kind) {
  Json kept = Json::array();
  // Example: folders [{kind:"shot"},{kind:"cue"},{id:1}] with kind "shot" keeps only the first; a
  // folder without kind never matches.
  for (auto& folder : objectList(document, "folders"))
    if (fieldEquals(folder, "kind", kind)) kept.push_back(std::move(folder));
  return kept;
}

// A text the tool filters by; of another type, no filter.
template <class Arguments>
mcp::ArgumentField<Arguments> filterField(std::optional<std::string> Arguments::*member, std::string name) {
  // Such a value is dropped, the member stays empty, and the filter is skipped.
  return mcp::field(member, std::move(name), mcp::stringSchema()).reading(ArgumentReading::droppedWhenOtherType);
}

Json counted(const std::string& sceneID, const char* listKey, Json list) {
  // The count is taken before the list is moved into the reply.
  auto count = static_cast<std::int64_t>(list.size());
  return {{"sceneId", sceneID}, {"count", count}, {listKey, std::move(list)}};
}

}  // namespace

mcp::ArgumentFields<LumtaraReadTools::ProjectsArguments> LumtaraReadTools::ProjectsArguments::argumentFields() {
  // The minimum and default are shown to clients, and the tool keeps only the default: a limit
  // below 1 lists everything.
  Json limit = mcp::integerSchema(1, std::nullopt, LumtaraTexts::projectLimitArgument);
  // The advertised default is read from the struct's initializer, so the schema and the member
  // cannot differ (50).
  limit["default"] = ProjectsArguments{}.limit;
  return {mcp::field(&ProjectsArguments::limit, "limit", std::move(limit)).reading(ArgumentReading::elseDefault)};
}

mcp::ArgumentFields<LumtaraReadTools::ProjectArguments> LumtaraReadTools::ProjectArguments::argumentFields() {
  return {idField(&ProjectArguments::projectId, "projectId")};
}

mcp::ArgumentFields<LumtaraReadTools::SceneArguments> LumtaraReadTools::SceneArguments::argumentFields() {
  return {idField(&SceneArguments::sceneId, "sceneId")};
}

mcp::ArgumentFields<LumtaraReadTools::ShapesArguments> LumtaraReadTools::ShapesArguments::argumentFields() {
  return {idField(&ShapesArguments::sceneId, "sceneId"), filterField(&ShapesArguments::kind, "kind"),
          filterField(&ShapesArguments::layerId, "layerId")};
}

mcp::ArgumentFields<LumtaraReadTools::ShapeArguments> LumtaraReadTools::ShapeArguments::argumentFields() {
  return {idField(&ShapeArguments::sceneId, "sceneId"), idField(&ShapeArguments::shapeId, "shapeId")};
}

mcp::ArgumentFields<LumtaraReadTools::CueArguments> LumtaraReadTools::CueArguments::argumentFields() {
  return {idField(&CueArguments::sceneId, "sceneId"), idField(&CueArguments::cueId, "cueId")};
}

mcp::ArgumentFields<LumtaraReadTools::CuesArguments> LumtaraReadTools::CuesArguments::argumentFields() {
  return {idField(&CuesArguments::sceneId, "sceneId"), filterField(&CuesArguments::shotId, "shotId")};
}

std::vector<mcp::ToolDefinition> LumtaraReadTools::all() const {
  // A copy, so each handler captures its own tools and outlives the object that built it.
  auto tools = *this;
  // declare adapts a member that takes only the arguments and ignores the caller; listProjects is
  // declared on its own because it needs the caller's identity.
  auto declare = [tools]<class Arguments>(const char* name, const char* description,
                                          Json (LumtaraReadTools::*read)(const Arguments&) const) {
    return mcp::declareTool<Arguments>(
        name, description,
        [tools, read](const Arguments& arguments, const mcp::Identity&) { return (tools.*read)(arguments); });
  };
  return mcp::onlyReading({
      mcp::declareTool<ProjectsArguments>("lumtara_list_projects", LumtaraTexts::listProjectsDescription,
                                          [tools](const ProjectsArguments& arguments, const mcp::Identity& caller) {
                                            return tools.listProjects(arguments, caller);
                                          }),
      declare("lumtara_list_scenes", LumtaraTexts::listScenesDescription, &LumtaraReadTools::listScenes),
      declare("lumtara_get_scene", LumtaraTexts::getSceneDescription, &LumtaraReadTools::getScene),
      declare("lumtara_list_shapes", LumtaraTexts::listShapesDescription, &LumtaraReadTools::listShapes),
      declare("lumtara_get_shape", LumtaraTexts::getShapeDescription, &LumtaraReadTools::getShape),
      declare("lumtara_get_cue", LumtaraTexts::getCueDescription, &LumtaraReadTools::getCue),
      declare("lumtara_list_shots", LumtaraTexts::listShotsDescription, &LumtaraReadTools::listShots),
      declare("lumtara_list_cues", LumtaraTexts::listCuesDescription, &LumtaraReadTools::listCues),
  });
}

Json LumtaraReadTools::listProjects(const ProjectsArguments& arguments, const mcp::Identity& caller) const {
  // The limit is echoed in the reply as received, including values below 1 that listMetadata
  // treats as no limit.
  const std::int64_t limit = arguments.limit;
  Json projects = Json::array();
  // The caller's user id is the owner id, so a caller sees only their own projects.
  for (const auto& meta : access_.queries().listMetadata(caller.userID, limit))
    projects.push_back({{"id", meta.id},
                        {"title", meta.title},
                        {"updatedAt", platform::formatInternetDateTime(meta.updatedAt)},
                        {"synced", meta.syncedAt.has_value()}});
  auto count = static_cast<std::int64_t>(projects.size());
  return {{"projects", std::move(projects)}, {"count", count}, {"limit", limit}};
}

Json LumtaraReadTools::listScenes(const ProjectArguments& arguments) const {
  const std::string& projectID = arguments.projectId;
  auto row = access_.queries().get(projectID);
  if (!row) throw lumtaraError(LumtaraErrorCode::notFound, LumtaraTexts::projectNotFound(projectID));
  // Keys of the document's "meta" object are copied on top, so a meta "id" or "name" replaces the
  // row's value.
  Json scene = {{"id", row->id}, {"name", row->title}};
  // A document that does not parse leaves the row's id and title alone.
  if (auto document = platform::readJsonObject(row->data)) {
    auto meta = document->find("meta");
    if (meta != document->end() && meta->is_object())
      for (const auto& [key, value] : meta->items()) scene[key] = value;
  }
  return {{"scenes", Json::array({std::move(scene)})}};
}

Json LumtaraReadTools::getScene(const SceneArguments& arguments) const {
  return access_.loadScene(arguments.sceneId).second;
}

Json LumtaraReadTools::listShapes(const ShapesArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  const auto& kind = arguments.kind;
  const auto& layerID = arguments.layerId;
  auto row = access_.queries().get(sceneID);
  // A missing scene gives only an empty "shapes", without sceneId or count.
  if (!row) return {{"shapes", Json::array()}};
  Json document = store::SnapshotCodec::decode(row->data);
  Json shapes = Json::array();
  for (auto& shape : objectList(document, "shapes")) {
    // Each given filter must match; an absent one passes every shape. Example: kind "rect" alone
    // keeps shapes whose kind is exactly "rect", on any layer.
    if (kind && !fieldEquals(shape, "kind", *kind)) continue;
    if (layerID && !fieldEquals(shape, "layerId", *layerID)) continue;
    shapes.push_back(std::move(shape));
  }
  return counted(sceneID, "shapes", std::move(shapes));
}

Json LumtaraReadTools::getShape(const ShapeArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  const std::string& shapeID = arguments.shapeId;
  auto document = access_.loadScene(sceneID).second;
  for (auto& shape : objectList(document, "shapes"))
    if (fieldEquals(shape, "id", shapeID)) return {{"shape", std::move(shape)}};
  throw lumtaraError(LumtaraErrorCode::notFound, LumtaraTexts::shapeNotFound(shapeID, sceneID));
}

Json LumtaraReadTools::getCue(const CueArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  const std::string& cueID = arguments.cueId;
  auto document = access_.loadScene(sceneID).second;
  auto cues = document.find("cues");
  // Cues are an object keyed by cue id, not a list, so the lookup is by key.
  if (cues == document.end() || !cues->is_object() || !cues->contains(cueID))
    throw lumtaraError(LumtaraErrorCode::notFound, LumtaraTexts::cueNotFound(cueID));
  return {{"cueId", cueID}, {"cue", (*cues)[cueID]}};
}

Json LumtaraReadTools::listShots(const SceneArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  auto row = access_.queries().get(sceneID);
  if (!row) return {{"shots", Json::array()}};
  // Shots are the document's folders whose kind is "shot".
  return counted(sceneID, "shots", foldersOfKind(store::SnapshotCodec::decode(row->data), "shot"));
}

Json LumtaraReadTools::listCues(const CuesArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  const auto& shotID = arguments.shotId;
  auto row = access_.queries().get(sceneID);
  if (!row) return {{"cues", Json::array()}};
  Json cues = Json::array();
  for (auto& cue : foldersOfKind(store::SnapshotCodec::decode(row->data), "cue"))
    if (!shotID || fieldEquals(cue, "parentFolderId", *shotID)) cues.push_back(std::move(cue));
  return counted(sceneID, "cues", std::move(cues));
}

}  // namespace quorlin::lumtara
