#pragma once

#include <vector>

#include "QuorlinAgent/lumtara/LumtaraSceneAccess.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::lumtara {

// The five tools that create a scene and edit its shapes: lumtara_create_scene,
// lumtara_create_shape, lumtara_update_shape, lumtara_delete_shape, lumtara_bulk_apply.
// Each shape edit is one load-change-save of the whole document in one write transaction
// (LumtaraSceneAccess::mutateScene). An edit that would replace something the scene holds
// (an existing scene, a "shapes" value that is not a list of objects) is refused with code 409
// and writes nothing. Handlers run on worker threads, several at once.
class LumtaraSceneAuthoringTools {
 public:
  explicit LumtaraSceneAuthoringTools(LumtaraQueries queries) : access_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  platform::Json createScene(const platform::Json& arguments, const mcp::Identity& caller) const;
  platform::Json createShape(const platform::Json& arguments) const;
  platform::Json updateShape(const platform::Json& arguments) const;
  platform::Json deleteShape(const platform::Json& arguments) const;
  platform::Json bulkApply(const platform::Json& arguments) const;

 private:
  LumtaraSceneAccess access_;
};

}  // namespace quorlin::lumtara
