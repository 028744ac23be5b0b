#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "LumtaraRenderKit/bundle/BakeAnimationDoc.h"
#include "LumtaraRenderKit/scene/BundleSceneBuilder.h"

namespace quorlin::renderkit {

// Poses a built scene at a frame of the animation: a track moves every built mesh whose shapeId
// equals its targetId (the first track of a duplicated targetId wins), to
// meshWorld(anchorWorld(sample(track, frame)), localMatrix). Meshes without a shapeId, or whose
// shapeId has no track, keep their transform. Holds references to both; used on one thread.
class SceneReplay {
 public:
  SceneReplay(const BuiltScene& scene, const BakeAnimationDoc& animation);

  void pose(std::int64_t frame) const;

 private:
  const BuiltScene& scene_;
  std::unordered_map<std::string, const AnimationTrack*> tracks_;
};

}  // namespace quorlin::renderkit
