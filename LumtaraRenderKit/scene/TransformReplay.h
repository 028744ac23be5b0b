#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "LumtaraRenderKit/bundle/BakeAnimationDoc.h"
#include "LumtaraRenderKit/scene/Matrix4.h"

namespace quorlin::renderkit {

// The pose arithmetic of the animation replay. Pure functions; any thread may call them.
namespace TransformReplay {

// The 16 numbers of a mesh table's localMatrix, column by column, each rounded to single
// precision; nothing unless there are exactly 16.
std::optional<Matrix4> matrix(const std::vector<double>& columnMajor);

// The track's sample at frame, the index clamped to the first and last sample; the identity pose
// for a track without samples.
TransformSample sample(const AnimationTrack& track, std::int64_t frame);

// The camera's sample at the clamped frame; nothing for a camera without samples.
std::optional<CameraFrameSample> cameraSample(const CameraTrack& camera, std::int64_t frame);

// The pose as a matrix: the rotation of the quaternion (qw the real part, not normalised) in the
// first three columns, the position in the fourth. All seven numbers are rounded to single
// precision first.
Matrix4 anchorWorld(const TransformSample& pose);

// anchorWorld × localMatrix: a point is moved by the local matrix, then by the anchor.
Matrix4 meshWorld(const Matrix4& anchorWorld, const Matrix4& localMatrix);

}  // namespace TransformReplay

}  // namespace quorlin::renderkit
