#pragma once

#include <vector>

#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/lumtara/LumtaraSceneAccess.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::lumtara {

// The eight read-only Lumtara tools: the caller's projects and any scene by its id, from the
// local table. One read per call; nothing written, posted or fetched. Handlers run on worker
// threads, several at once; errors are domain "lumtara", code 404, or the document parser's.
class LumtaraReadTools {
 public:
  explicit LumtaraReadTools(LumtaraQueries queries) : access_(std::move(queries)) {}

  // lumtara_list_projects, _list_scenes, _get_scene, _list_shapes, _get_shape, _get_cue,
  // _list_shots, _list_cues; built afresh on every call.
  std::vector<mcp::ToolDefinition> all() const;

  platform::Json listProjects(const platform::Json& arguments, const mcp::Identity& caller) const;
  platform::Json listScenes(const platform::Json& arguments) const;
  platform::Json getScene(const platform::Json& arguments) const;
  platform::Json listShapes(const platform::Json& arguments) const;
  platform::Json getShape(const platform::Json& arguments) const;
  platform::Json getCue(const platform::Json& arguments) const;
  platform::Json listShots(const platform::Json& arguments) const;
  platform::Json listCues(const platform::Json& arguments) const;

 private:
  LumtaraSceneAccess access_;
};

}  // namespace quorlin::lumtara
