#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/lumtara/LumtaraSceneAccess.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"

namespace quorlin::lumtara {

// The eight read-only Lumtara tools: the caller's projects and any scene by its id, from the
// local table. One read per call; nothing written, posted or fetched. Handlers run on worker
// threads, several at once; errors are domain "lumtara", code 404, or the document parser's.
class LumtaraReadTools {
 public:
  // The tools' arguments. Ids are text, refused otherwise: of another type they could only name
  // nothing. A filter of another type filters nothing; a limit that is no whole number is 50,
  // and one below 1 is used as given.
  struct ProjectsArguments {
    std::int64_t limit = 50;
    static mcp::ArgumentFields<ProjectsArguments> argumentFields();
  };
  struct ProjectArguments {
    std::string projectId;
    static mcp::ArgumentFields<ProjectArguments> argumentFields();
  };
  struct SceneArguments {
    std::string sceneId;
    static mcp::ArgumentFields<SceneArguments> argumentFields();
  };
  struct ShapesArguments {
    std::string sceneId;
    std::optional<std::string> kind;
    std::optional<std::string> layerId;
    static mcp::ArgumentFields<ShapesArguments> argumentFields();
  };
  struct ShapeArguments {
    std::string sceneId;
    std::string shapeId;
    static mcp::ArgumentFields<ShapeArguments> argumentFields();
  };
  struct CueArguments {
    std::string sceneId;
    std::string cueId;
    static mcp::ArgumentFields<CueArguments> argumentFields();
  };
  struct CuesArguments {
    std::string sceneId;
    std::optional<std::string> shotId;
    static mcp::ArgumentFields<CuesArguments> argumentFields();
  };

  explicit LumtaraReadTools(LumtaraQueries queries) : access_(std::move(queries)) {}

  // lumtara_list_projects, _list_scenes, _get_scene, _list_shapes, _get_shape, _get_cue,
  // _list_shots, _list_cues; built afresh on every call.
  std::vector<mcp::ToolDefinition> all() const;

  platform::Json listProjects(const ProjectsArguments& arguments, const mcp::Identity& caller) const;
  platform::Json listScenes(const ProjectArguments& arguments) const;
  platform::Json getScene(const SceneArguments& arguments) const;
  platform::Json listShapes(const ShapesArguments& arguments) const;
  platform::Json getShape(const ShapeArguments& arguments) const;
  platform::Json getCue(const CueArguments& arguments) const;
  platform::Json listShots(const SceneArguments& arguments) const;
  platform::Json listCues(const CuesArguments& arguments) const;

 private:
  LumtaraSceneAccess access_;
};

}  // namespace quorlin::lumtara
