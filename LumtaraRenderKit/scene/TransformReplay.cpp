/*
 * Converts bundle numbers into matrices: localMatrix lists, sampled track poses and their
 * quaternion-plus-position form, and combines an anchor with a mesh's local matrix.
 */
#include "LumtaraRenderKit/scene/TransformReplay.h"

#include <algorithm>

namespace quorlin::renderkit::TransformReplay {

std::optional<Matrix4> matrix(const std::vector<double>& columnMajor) {
  if (columnMajor.size() != 16) return std::nullopt;
  Matrix4 m;
  for (int j = 0; j < 4; ++j) {
    // Entries 12 to 14 land in column 3, the translation.
    for (int row = 0; row < 4; ++row) m.columns[j][row] = static_cast<float>(columnMajor[4 * j + row]);
  }
  return m;
}

namespace {

template <typename Sample>
const Sample& clamped(const std::vector<Sample>& samples, std::int64_t frame) {
  // Callers return before this for empty samples, so last is at least 0; with 3 samples, frame 7
  // reads index 2 and frame -1 index 0.
  const std::int64_t last = static_cast<std::int64_t>(samples.size()) - 1;
  return samples[static_cast<std::size_t>(std::clamp<std::int64_t>(frame, 0, last))];
}

}  // namespace

TransformSample sample(const AnimationTrack& track, std::int64_t frame) {
  if (track.perFrame.empty()) return TransformSample::identity();
  return clamped(track.perFrame, frame);
}

std::optional<CameraFrameSample> cameraSample(const CameraTrack& camera, std::int64_t frame) {
  if (camera.perFrame.empty()) return std::nullopt;
  return clamped(camera.perFrame, frame);
}

Matrix4 anchorWorld(const TransformSample& pose) {
  const float x = static_cast<float>(pose.qx), y = static_cast<float>(pose.qy), z = static_cast<float>(pose.qz),
              w = static_cast<float>(pose.qw);
  Matrix4 m;
  // The unit quaternion (0, 0, 0, 1) gives the identity in these columns; the quaternion (0, 0, 1,
  // 1), of length √2, gives column 0 = (-1, 2, 0), not a unit column.
  m.columns[0] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0};
  m.columns[1] = {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0};
  m.columns[2] = {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0};
  m.columns[3] = {static_cast<float>(pose.px), static_cast<float>(pose.py), static_cast<float>(pose.pz), 1};
  return m;
}

Matrix4 meshWorld(const Matrix4& anchorWorld, const Matrix4& localMatrix) { return anchorWorld * localMatrix; }

}  // namespace quorlin::renderkit::TransformReplay
