#include "QuorlinAgent/lumtara/LumtaraSceneAuthoringTools.h"

#include "QuorlinAgent/lumtara/LumtaraID.h"
#include "QuorlinAgent/lumtara/LumtaraSceneSeed.h"
#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara {

namespace {

using platform::Json;

Json typeSchema(const char* type) { return {{"type", type}}; }

// The member when it is an object; an empty object otherwise.
Json objectOrEmpty(const Json& arguments, const char* name) {
  const Json& value = mcp::argumentValue(arguments, name);
  return value.is_object() ? value : Json::object();
}

// A shape to append: an id when it has none (an "id" of any type is kept), normalised, on
// the layer its kind goes on.
Json completedShape(Json shape) {
  if (!shape.contains("id")) shape["id"] = newUUID();
  return shape;
}

Json placedShape(const Json& shape, const Json& document) {
  return LumtaraSceneSeed::assignLayer(LumtaraSceneSeed::normalize(shape), document);
}

bool hasID(const Json& shape, const std::string& id) {
  auto found = shape.find("id");
  return found != shape.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

// The merged shape, or nothing when no shape carries the id. The patch never changes "id".
std::optional<Json> mergeFirst(Json& shapes, const std::string& shapeID, const Json& patch) {
  for (auto& shape : shapes) {
    if (!hasID(shape, shapeID)) continue;
    for (const auto& [key, value] : patch.items())
      if (key != "id") shape[key] = value;
    return shape;
  }
  return std::nullopt;
}

void removeAll(Json& shapes, const std::string& shapeID) {
  Json kept = Json::array();
  for (auto& shape : shapes)
    if (!hasID(shape, shapeID)) kept.push_back(std::move(shape));
  shapes = std::move(kept);
}

}  // namespace

std::vector<mcp::ToolDefinition> LumtaraSceneAuthoringTools::all() const {
  auto tools = *this;
  auto handler = [tools](Json (LumtaraSceneAuthoringTools::*edit)(const Json&) const) {
    return [tools, edit](const Json& arguments, const mcp::Identity&) { return (tools.*edit)(arguments); };
  };
  return {
      {"lumtara_create_scene",
       LumtaraTexts::createSceneDescription,
       mcp::objectSchema({{"projectId", mcp::stringSchema()},
                          {"name", mcp::stringSchema()},
                          {"locationId", mcp::stringSchema(LumtaraTexts::locationIDArgument)},
                          {"sceneNumber", mcp::stringSchema()},
                          {"intExt", mcp::enumSchema({"INT.", "EXT.", "INT./EXT."})},
                          {"timeOfDay", mcp::stringSchema()}},
                         {"projectId"}),
       [tools](const Json& arguments, const mcp::Identity& caller) { return tools.createScene(arguments, caller); },
       {}},
      {"lumtara_create_shape",
       LumtaraTexts::createShapeDescription,
       mcp::objectSchema({{"sceneId", mcp::stringSchema()}, {"shape", typeSchema("object")}}, {"sceneId", "shape"}),
       handler(&LumtaraSceneAuthoringTools::createShape),
       {}},
      {"lumtara_update_shape",
       LumtaraTexts::updateShapeDescription,
       mcp::objectSchema(
           {{"sceneId", mcp::stringSchema()}, {"shapeId", mcp::stringSchema()}, {"patch", typeSchema("object")}},
           {"sceneId", "shapeId", "patch"}),
       handler(&LumtaraSceneAuthoringTools::updateShape),
       {}},
      {"lumtara_delete_shape",
       LumtaraTexts::deleteShapeDescription,
       mcp::objectSchema({{"sceneId", mcp::stringSchema()}, {"shapeId", mcp::stringSchema()}}, {"sceneId", "shapeId"}),
       handler(&LumtaraSceneAuthoringTools::deleteShape),
       {}},
      {"lumtara_bulk_apply",
       LumtaraTexts::bulkApplyDescription,
       mcp::objectSchema({{"sceneId", mcp::stringSchema()}, {"ops", mcp::arraySchema(typeSchema("object"))}},
                         {"sceneId", "ops"}),
       handler(&LumtaraSceneAuthoringTools::bulkApply),
       {}},
  };
}

Json LumtaraSceneAuthoringTools::createScene(const Json& arguments, const mcp::Identity& caller) const {
  std::string projectID = mcp::textValue(arguments, "projectId").value_or(newUUID());
  std::string sceneID = LumtaraID::canonical(projectID);
  std::string title = mcp::textValue(arguments, "name").value_or("Untitled scene");
  Json meta = Json::object();
  for (const char* key : {"locationId", "sceneNumber", "intExt", "timeOfDay"})
    if (auto text = mcp::textValue(arguments, key); text && !text->empty()) meta[key] = *text;

  auto now = access_.queries().now();
  LumtaraProjectRow row{
      sceneID, caller.userID, title, store::SnapshotCodec::encode(LumtaraSceneSeed::newSnapshot(meta)), now, now};
  // An id that names a row already, whoever owns it, would replace that scene whole.
  access_.queries().write([&](LumtaraQueries::Transaction& transaction) {
    if (!transaction.insert(row)) throw lumtaraError(LumtaraErrorCode::conflict, LumtaraTexts::sceneExists(projectID));
  });

  Json scene = {{"id", sceneID}, {"name", title}};
  for (const auto& [key, value] : meta.items()) scene[key] = value;
  return {{"scene", std::move(scene)}, {"storage", "local-first"}, {"synced", false}};
}

Json LumtaraSceneAuthoringTools::createShape(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  Json shape = completedShape(objectOrEmpty(arguments, "shape"));
  Json stored;
  access_.mutateScene(sceneID, [&](Json& document) {
    stored = placedShape(shape, document);
    editableList(document, "shapes", sceneID).push_back(stored);
  });
  return {{"shape", std::move(stored)}};
}

Json LumtaraSceneAuthoringTools::updateShape(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  std::string shapeID = mcp::textOrEmpty(arguments, "shapeId");
  Json patch = objectOrEmpty(arguments, "patch");
  std::optional<Json> merged;
  access_.mutateScene(
      sceneID, [&](Json& document) { merged = mergeFirst(editableList(document, "shapes", sceneID), shapeID, patch); });
  return {{"shape", merged.value_or(Json::object())}};
}

Json LumtaraSceneAuthoringTools::deleteShape(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  std::string shapeID = mcp::textOrEmpty(arguments, "shapeId");
  access_.mutateScene(sceneID, [&](Json& document) { removeAll(editableList(document, "shapes", sceneID), shapeID); });
  return {{"deleted", shapeID}};
}

Json LumtaraSceneAuthoringTools::bulkApply(const Json& arguments) const {
  std::string sceneID = mcp::textOrEmpty(arguments, "sceneId");
  const Json& given = mcp::argumentValue(arguments, "ops");
  Json ops = isArrayOfObjects(given) ? given : Json::array();
  std::int64_t applied = 0;
  access_.mutateScene(sceneID, [&](Json& document) {
    applied = 0;
    Json shapes = editableList(document, "shapes", sceneID);
    for (const auto& op : ops) {
      auto name = mcp::textValue(op, "op");
      if (!name) continue;
      if (*name == "create_shape") {
        const Json& shape = mcp::argumentValue(op, "shape");
        if (!shape.is_object()) continue;
        shapes.push_back(placedShape(completedShape(shape), document));
        ++applied;
      } else if (*name == "update_shape") {
        auto shapeID = mcp::textValue(op, "shapeId");
        const Json& patch = mcp::argumentValue(op, "patch");
        if (!shapeID || !patch.is_object()) continue;
        if (mergeFirst(shapes, *shapeID, patch)) ++applied;
      } else if (*name == "delete_shape") {
        auto shapeID = mcp::textValue(op, "shapeId");
        if (!shapeID) continue;
        removeAll(shapes, *shapeID);
        ++applied;
      }
    }
    document["shapes"] = std::move(shapes);
  });
  return {{"sceneId", sceneID}, {"applied", applied}};
}

}  // namespace quorlin::lumtara
