/*
 * Maps each track's targetId to its track once at construction. Then, on each pose, it looks up
 * every mesh's shapeId and overwrites that entity's transform.
 */
#include "LumtaraRenderKit/scene/SceneReplay.h"

#include "LumtaraRenderKit/scene/TransformReplay.h"

namespace quorlin::renderkit {

SceneReplay::SceneReplay(const BuiltScene& scene, const BakeAnimationDoc& animation) : scene_(scene) {
  // emplace leaves an existing key alone, which is how the first track of a repeated targetId
  // wins; the map holds pointers into animation.tracks.
  for (const AnimationTrack& track : animation.tracks) tracks_.emplace(track.targetId, &track);
}

void SceneReplay::pose(std::int64_t frame) const {
  if (tracks_.empty()) return;
  for (const BuiltMesh& mesh : scene_.meshes) {
    if (!mesh.shapeId) continue;
    const auto found = tracks_.find(*mesh.shapeId);
    if (found == tracks_.end()) continue;
    const Matrix4 anchor = TransformReplay::anchorWorld(TransformReplay::sample(*found->second, frame));
    mesh.entity->setTransform(TransformReplay::meshWorld(anchor, mesh.localMatrix));
  }
}

}  // namespace quorlin::renderkit
