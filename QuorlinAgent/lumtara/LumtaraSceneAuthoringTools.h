#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraSceneAccess.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"

namespace quorlin::lumtara {

// The five tools that create a scene and edit its shapes: lumtara_create_scene,
// lumtara_create_shape, lumtara_update_shape, lumtara_delete_shape, lumtara_bulk_apply.
// Each shape edit is one load-change-save of the whole document in one write transaction
// (LumtaraSceneAccess::mutateScene). An edit that would replace something the scene holds
// (an existing scene, a "shapes" value that is not a list of objects) is refused with code 409
// and writes nothing. Handlers run on worker threads, several at once.
class LumtaraSceneAuthoringTools {
 public:
  // The tools' arguments. Scene and shape ids are text, refused otherwise (they could only name
  // nothing); what a new scene or shape is made of is read leniently: a project id or a meta text
  // of another type is left out (a new id; no meta entry), a name that is no text is "Untitled
  // scene", an "intExt" is kept whatever its text, a shape or patch that is no object is empty.
  // "ops" must be a list; what an odd operation in it means is bulkApply's business.
  struct SceneArguments {
    std::optional<std::string> projectId;
    std::string name = "Untitled scene";
    std::optional<std::string> locationId;
    std::optional<std::string> sceneNumber;
    std::optional<std::string> intExt;
    std::optional<std::string> timeOfDay;
    static mcp::ArgumentFields<SceneArguments> argumentFields();
  };
  struct NewShapeArguments {
    std::string sceneId;
    platform::Json shape = platform::Json::object();
    static mcp::ArgumentFields<NewShapeArguments> argumentFields();
  };
  struct PatchArguments {
    std::string sceneId;
    std::string shapeId;
    platform::Json patch = platform::Json::object();
    static mcp::ArgumentFields<PatchArguments> argumentFields();
  };
  struct ShapeArguments {
    std::string sceneId;
    std::string shapeId;
    static mcp::ArgumentFields<ShapeArguments> argumentFields();
  };
  // One operation of lumtara_bulk_apply: each member when it has its type. An operation without
  // what its "op" needs is skipped, not refused.
  struct BulkOperation {
    std::optional<std::string> op;
    std::optional<platform::Json> shape;
    std::optional<std::string> shapeId;
    std::optional<platform::Json> patch;
    static mcp::ArgumentFields<BulkOperation> argumentFields();
  };
  struct BulkArguments {
    std::string sceneId;
    std::vector<BulkOperation> ops;
    static mcp::ArgumentFields<BulkArguments> argumentFields();
  };

  explicit LumtaraSceneAuthoringTools(LumtaraQueries queries) : access_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  platform::Json createScene(const SceneArguments& arguments, const mcp::Identity& caller) const;
  platform::Json createShape(const NewShapeArguments& arguments) const;
  platform::Json updateShape(const PatchArguments& arguments) const;
  platform::Json deleteShape(const ShapeArguments& arguments) const;
  platform::Json bulkApply(const BulkArguments& arguments) const;

 private:
  LumtaraSceneAccess access_;
};

}  // namespace quorlin::lumtara
