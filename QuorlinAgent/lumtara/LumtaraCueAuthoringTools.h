#pragma once

#include <vector>

#include "QuorlinAgent/lumtara/LumtaraSceneAccess.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"

namespace quorlin::lumtara {

// The four tools that edit a scene's timeline: lumtara_create_shot, lumtara_create_cue,
// lumtara_upsert_keyframe, lumtara_retime_cue. Each is one load-change-save of the whole
// document in one write transaction (LumtaraSceneAccess::mutateScene). A cue id already in use
// and a "folders", "cues" or keyframe body of another type than the tool writes back are
// refused with code 409, and nothing is written. Handlers run on worker threads, several at once.
class LumtaraCueAuthoringTools {
 public:
  explicit LumtaraCueAuthoringTools(LumtaraQueries queries) : access_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  platform::Json createShot(const platform::Json& arguments) const;
  platform::Json createCue(const platform::Json& arguments) const;
  platform::Json upsertKeyframe(const platform::Json& arguments) const;
  platform::Json retimeCue(const platform::Json& arguments) const;

 private:
  LumtaraSceneAccess access_;
};

}  // namespace quorlin::lumtara
