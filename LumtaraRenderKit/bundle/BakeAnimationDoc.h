#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::renderkit {

// One pose: a position and a rotation quaternion (qw the scalar part), not required to be of unit
// length. Its JSON form is an array of exactly seven numbers px, py, pz, qx, qy, qz, qw.
struct TransformSample {
  double px = 0, py = 0, pz = 0;
  double qx = 0, qy = 0, qz = 0, qw = 1;

  static constexpr TransformSample identity() { return {0, 0, 0, 0, 0, 0, 1}; }
  bool operator==(const TransformSample&) const = default;
};

// The motion of one object: its pose at frame 0, 1, 2 and so on.
struct AnimationTrack {
  std::string targetId;
  std::vector<TransformSample> perFrame;
  bool operator==(const AnimationTrack&) const = default;
};

// One camera at one frame.
struct CameraFrameSample {
  TransformSample pose;
  double fovDeg = 0;
  std::optional<double> focusDistanceM;
  bool operator==(const CameraFrameSample&) const = default;
};

// One camera of the shot.
struct CameraTrack {
  std::string cameraId;
  std::string slate;
  bool isRef = false;
  std::vector<CameraFrameSample> perFrame;
  bool operator==(const CameraTrack&) const = default;
};

// The document "animation.json". Its lists are not tied to each other or to frameCount.
struct BakeAnimationDoc {
  std::int64_t frameCount = 0;
  std::vector<double> frameTimesS;
  std::vector<AnimationTrack> tracks;
  std::vector<CameraTrack> cameras;
  bool operator==(const BakeAnimationDoc&) const = default;

  // Throws DecodingError naming "animation.json" and the key path; a pose of another length than
  // seven carries "TransformSample must have exactly 7 elements, got <n>".
  static BakeAnimationDoc fromJSON(const nlohmann::json& value);
  // Every key; a camera sample without a focus distance writes null for it.
  nlohmann::json toJSON() const;
};

}  // namespace quorlin::renderkit
