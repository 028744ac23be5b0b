#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraSceneAccess.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"

namespace quorlin::lumtara {

// The four tools that edit a scene's timeline: lumtara_create_shot, lumtara_create_cue,
// lumtara_upsert_keyframe, lumtara_retime_cue. Each is one load-change-save of the whole
// document in one write transaction (LumtaraSceneAccess::mutateScene). A cue id already in use
// and a "folders", "cues" or keyframe body of another type than the tool writes back are
// refused with code 409, and nothing is written. Handlers run on worker threads, several at once.
class LumtaraCueAuthoringTools {
 public:
  // The tools' arguments. The scene id, and the cue and shape ids an edit finds or writes under,
  // are text, refused otherwise; what a new folder is made of is read leniently: a name, parent
  // or colour of another type is left out (a cue's parent is then ""), a cue id that is no text
  // is a new one, a time that is no number is absent (a retime then sets 0), a keyframe that is
  // no object is empty.
  struct ShotArguments {
    std::string sceneId;
    std::optional<std::string> name;
    std::optional<std::string> parentFolderId;
    std::optional<std::string> color;
    static mcp::ArgumentFields<ShotArguments> argumentFields();
  };
  struct CueArguments {
    std::string sceneId;
    std::string parentFolderId;
    std::optional<std::string> name;
    platform::Json atSeconds;
    std::optional<std::string> color;
    std::optional<std::string> cueId;
    static mcp::ArgumentFields<CueArguments> argumentFields();
  };
  struct KeyframeArguments {
    std::string sceneId;
    std::string cueId;
    std::string shapeId;
    platform::Json keyframe = platform::Json::object();
    static mcp::ArgumentFields<KeyframeArguments> argumentFields();
  };
  struct RetimeArguments {
    std::string sceneId;
    std::string cueId;
    platform::Json atSeconds;
    static mcp::ArgumentFields<RetimeArguments> argumentFields();
  };

  explicit LumtaraCueAuthoringTools(LumtaraQueries queries) : access_(std::move(queries)) {}

  std::vector<mcp::ToolDefinition> all() const;

  platform::Json createShot(const ShotArguments& arguments) const;
  platform::Json createCue(const CueArguments& arguments) const;
  platform::Json upsertKeyframe(const KeyframeArguments& arguments) const;
  platform::Json retimeCue(const RetimeArguments& arguments) const;

 private:
  LumtaraSceneAccess access_;
};

}  // namespace quorlin::lumtara
