/*
 * Declares the five scene-authoring MCP tools and carries out their edits on stored scene
 * documents. Each argument struct's argumentFields sets how that tool's JSON arguments are read.
 * all() wraps the edit methods as tool handlers over copies of this object. createScene inserts a
 * new row seeded by LumtaraSceneSeed. Each shape edit passes a lambda to
 * LumtaraSceneAccess::mutateScene; the lambda changes the document's "shapes" list and copies its
 * result out through a captured local.
 */
#include "QuorlinAgent/lumtara/LumtaraSceneAuthoringTools.h"

#include "QuorlinAgent/lumtara/LumtaraID.h"
#include "QuorlinAgent/lumtara/LumtaraSceneSeed.h"
#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara {

namespace {

using mcp::ArgumentReading;
using platform::Json;

Json typeSchema(const char* type) { return {{"type", type}}; }

// A text of the new scene's meta; of another type, left out.
mcp::ArgumentField<LumtaraSceneAuthoringTools::SceneArguments> metaField(
    std::optional<std::string> LumtaraSceneAuthoringTools::SceneArguments::*member, std::string name,
    Json schema = mcp::stringSchema()) {
  return mcp::field(member, std::move(name), std::move(schema)).reading(ArgumentReading::droppedWhenOtherType);
}

// Bulk-operation members are left out by default when they have another type; shape and patch pass
// asItCameWhenOfType instead.
template <class T>
mcp::ArgumentField<LumtaraSceneAuthoringTools::BulkOperation> operationField(
    std::optional<T> LumtaraSceneAuthoringTools::BulkOperation::*member, std::string name, Json schema,
    ArgumentReading reading = ArgumentReading::droppedWhenOtherType) {
  return mcp::field(member, std::move(name), std::move(schema)).reading(reading);
}

// A shape to append: an id when it has none (an "id" of any type is kept), normalised, on
// the layer its kind goes on.
Json completedShape(Json shape) {
  if (!shape.contains("id")) shape["id"] = newUUID();
  return shape;
}

// Normalises first, so a house-preset building gains "hasGarage" before its layer is chosen from
// the document's current layers; a shape that already has "layerId" keeps it.
Json placedShape(const Json& shape, const Json& document) {
  return LumtaraSceneSeed::assignLayer(LumtaraSceneSeed::normalize(shape), document);
}

// Only a text id matches: a shape whose "id" is 5 is never found by the id "5".
bool hasID(const Json& shape, const std::string& id) {
  auto found = shape.find("id");
  return found != shape.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

// The merged shape, or nothing when no shape carries the id. The patch never changes "id".
std::optional<Json> mergeFirst(Json& shapes, const std::string& shapeID, const Json& patch) {
  // Only the first shape with the id is patched, and later duplicates stay as they were. The merge
  // is shallow: a patch {"style": {"color": "red"}} replaces the whole "style" object, and a null
  // value stores null rather than removing the key. The returned shape is a copy of the merged
  // one.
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
  // Every shape with the id is dropped and the others keep their order; moving out of shapes is
  // harmless because the whole list is replaced next.
  for (auto& shape : shapes)
    if (!hasID(shape, shapeID)) kept.push_back(std::move(shape));
  shapes = std::move(kept);
}

}  // namespace

mcp::ArgumentFields<LumtaraSceneAuthoringTools::SceneArguments>
LumtaraSceneAuthoringTools::SceneArguments::argumentFields() {
  using Scene = SceneArguments;
  // A projectId of another type is dropped, so createScene draws a new id; a name of another type
  // falls back to the struct's default.
  return {
      mcp::field(&Scene::projectId, "projectId", mcp::stringSchema())
          .required()
          .reading(ArgumentReading::droppedWhenOtherType),
      mcp::field(&Scene::name, "name", mcp::stringSchema()).reading(ArgumentReading::elseDefault),
      metaField(&Scene::locationId, "locationId", mcp::stringSchema(LumtaraTexts::locationIDArgument)),
      metaField(&Scene::sceneNumber, "sceneNumber"),
      mcp::field(&Scene::intExt, "intExt", mcp::enumSchema({"INT.", "EXT.", "INT./EXT."}))
          .reading(ArgumentReading::anyEnumerationValue),
      metaField(&Scene::timeOfDay, "timeOfDay"),
  };
}

mcp::ArgumentFields<LumtaraSceneAuthoringTools::NewShapeArguments>
LumtaraSceneAuthoringTools::NewShapeArguments::argumentFields() {
  return {idField(&NewShapeArguments::sceneId, "sceneId"),
          mcp::field(&NewShapeArguments::shape, "shape", typeSchema("object"))
              .required()
              .reading(ArgumentReading::asItCameWhenOfType)};
}

mcp::ArgumentFields<LumtaraSceneAuthoringTools::PatchArguments>
LumtaraSceneAuthoringTools::PatchArguments::argumentFields() {
  return {idField(&PatchArguments::sceneId, "sceneId"), idField(&PatchArguments::shapeId, "shapeId"),
          mcp::field(&PatchArguments::patch, "patch", typeSchema("object"))
              .required()
              .reading(ArgumentReading::asItCameWhenOfType)};
}

mcp::ArgumentFields<LumtaraSceneAuthoringTools::ShapeArguments>
LumtaraSceneAuthoringTools::ShapeArguments::argumentFields() {
  return {idField(&ShapeArguments::sceneId, "sceneId"), idField(&ShapeArguments::shapeId, "shapeId")};
}

mcp::ArgumentFields<LumtaraSceneAuthoringTools::BulkOperation>
LumtaraSceneAuthoringTools::BulkOperation::argumentFields() {
  return {operationField(&BulkOperation::op, "op", mcp::stringSchema()),
          operationField(&BulkOperation::shape, "shape", typeSchema("object"), ArgumentReading::asItCameWhenOfType),
          operationField(&BulkOperation::shapeId, "shapeId", mcp::stringSchema()),
          operationField(&BulkOperation::patch, "patch", typeSchema("object"), ArgumentReading::asItCameWhenOfType)};
}

mcp::ArgumentFields<LumtaraSceneAuthoringTools::BulkArguments>
LumtaraSceneAuthoringTools::BulkArguments::argumentFields() {
  // What is no list is refused; a list holding anything but objects is no operations, and the
  // call still saves the scene.
  return {idField(&BulkArguments::sceneId, "sceneId"),
          mcp::field(&BulkArguments::ops, "ops", mcp::arraySchema(typeSchema("object")))
              .required()
              .reading(ArgumentReading::allElementsOrNone)};
}

// The handlers capture a copy of this object, so they hold their own queries and do not need this
// instance to stay alive. declare adapts an edit method that ignores the caller. createScene needs
// the caller's identity as the owner, so it is declared on its own.
std::vector<mcp::ToolDefinition> LumtaraSceneAuthoringTools::all() const {
  auto tools = *this;
  auto declare = [tools]<class Arguments>(const char* name, const char* description,
                                          Json (LumtaraSceneAuthoringTools::*edit)(const Arguments&) const) {
    return mcp::declareTool<Arguments>(
        name, description,
        [tools, edit](const Arguments& arguments, const mcp::Identity&) { return (tools.*edit)(arguments); });
  };
  return {
      mcp::declareTool<SceneArguments>("lumtara_create_scene", LumtaraTexts::createSceneDescription,
                                       [tools](const SceneArguments& arguments, const mcp::Identity& caller) {
                                         return tools.createScene(arguments, caller);
                                       }),
      declare("lumtara_create_shape", LumtaraTexts::createShapeDescription, &LumtaraSceneAuthoringTools::createShape),
      declare("lumtara_update_shape", LumtaraTexts::updateShapeDescription, &LumtaraSceneAuthoringTools::updateShape),
      declare("lumtara_delete_shape", LumtaraTexts::deleteShapeDescription, &LumtaraSceneAuthoringTools::deleteShape),
      declare("lumtara_bulk_apply", LumtaraTexts::bulkApplyDescription, &LumtaraSceneAuthoringTools::bulkApply),
  };
}

Json LumtaraSceneAuthoringTools::createScene(const SceneArguments& arguments, const mcp::Identity& caller) const {
  // Without a projectId a fresh UUID is drawn. The row key is its canonical form, while the
  // conflict message quotes the id as it was given.
  std::string projectID = arguments.projectId.value_or(newUUID());
  std::string sceneID = LumtaraID::canonical(projectID);
  const std::string& title = arguments.name;
  Json meta = Json::object();
  const std::pair<const char*, const std::optional<std::string>&> texts[] = {{"locationId", arguments.locationId},
                                                                             {"sceneNumber", arguments.sceneNumber},
                                                                             {"intExt", arguments.intExt},
                                                                             {"timeOfDay", arguments.timeOfDay}};
  // Empty texts are left out like missing ones: sceneNumber "" adds no meta entry.
  for (const auto& [key, text] : texts)
    if (text && !text->empty()) meta[key] = *text;

  auto now = access_.queries().now();
  LumtaraProjectRow row{
      sceneID, caller.userID, title, store::SnapshotCodec::encode(LumtaraSceneSeed::newSnapshot(meta)), now, now};
  // An id that names a row already, whoever owns it, would replace that scene whole.
  access_.queries().write([&](LumtaraQueries::Transaction& transaction) {
    // insert, unlike upsert, reports an existing id instead of overwriting it; the throw leaves
    // the write, so nothing is stored.
    if (!transaction.insert(row)) throw lumtaraError(LumtaraErrorCode::conflict, LumtaraTexts::sceneExists(projectID));
  });

  Json scene = {{"id", sceneID}, {"name", title}};
  for (const auto& [key, value] : meta.items()) scene[key] = value;
  return {{"scene", std::move(scene)}, {"storage", "local-first"}, {"synced", false}};
}

Json LumtaraSceneAuthoringTools::createShape(const NewShapeArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  // The shape's id is drawn before the transaction. Its layer is chosen inside, from the layers
  // the document holds when it is written, and stored carries the appended shape out of the
  // lambda.
  Json shape = completedShape(arguments.shape);
  Json stored;
  access_.mutateScene(sceneID, [&](Json& document) {
    stored = placedShape(shape, document);
    editableList(document, "shapes", sceneID).push_back(stored);
  });
  return {{"shape", std::move(stored)}};
}

Json LumtaraSceneAuthoringTools::updateShape(const PatchArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  const std::string& shapeID = arguments.shapeId;
  const Json& patch = arguments.patch;
  std::optional<Json> merged;
  access_.mutateScene(
      sceneID, [&](Json& document) { merged = mergeFirst(editableList(document, "shapes", sceneID), shapeID, patch); });
  // When no shape has the id, the scene is still saved and the reply is {"shape": {}}.
  return {{"shape", merged.value_or(Json::object())}};
}

Json LumtaraSceneAuthoringTools::deleteShape(const ShapeArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  const std::string& shapeID = arguments.shapeId;
  access_.mutateScene(sceneID, [&](Json& document) { removeAll(editableList(document, "shapes", sceneID), shapeID); });
  // The id is echoed whether or not any shape carried it.
  return {{"deleted", shapeID}};
}

Json LumtaraSceneAuthoringTools::bulkApply(const BulkArguments& arguments) const {
  const std::string& sceneID = arguments.sceneId;
  std::int64_t applied = 0;
  access_.mutateScene(sceneID, [&](Json& document) {
    // The count starts from zero each time the mutation runs.
    applied = 0;
    // The operations edit a copy of the list, which is written back only after all of them; a
    // throw part-way leaves the stored scene unchanged.
    Json shapes = editableList(document, "shapes", sceneID);
    for (const auto& op : arguments.ops) {
      // An operation with no op, or an op other than the three, is skipped and not counted.
      // Deletes count even when no shape matched; updates count only when one did. Example: ops
      // [create_shape with a shape, update_shape of a missing id, delete_shape of a missing id,
      // {"op": "rename"}] give applied 2.
      if (!op.op) continue;
      if (*op.op == "create_shape") {
        if (!op.shape) continue;
        // New shapes are placed against document, whose layers these operations never change.
        shapes.push_back(placedShape(completedShape(*op.shape), document));
        ++applied;
      } else if (*op.op == "update_shape") {
        if (!op.shapeId || !op.patch) continue;
        if (mergeFirst(shapes, *op.shapeId, *op.patch)) ++applied;
      } else if (*op.op == "delete_shape") {
        if (!op.shapeId) continue;
        removeAll(shapes, *op.shapeId);
        ++applied;
      }
    }
    document["shapes"] = std::move(shapes);
  });
  return {{"sceneId", sceneID}, {"applied", applied}};
}

}  // namespace quorlin::lumtara
