/*
 * Converts the document animation.json between JSON and BakeAnimationDoc. Each nested shape has a
 * reader that first checks the value's JSON type and then reads its fields through json_fields.
 * The Where passed along grows by key or index, so a failure names the path down to the bad value.
 * toJSON writes the same keys back, building each nested list by hand.
 */
#include "LumtaraRenderKit/bundle/BakeAnimationDoc.h"

#include "LumtaraRenderKit/bundle/BakeBundleManifest.h"
#include "LumtaraRenderKit/bundle/JSONFields.h"

namespace quorlin::renderkit {

using nlohmann::json;
using namespace json_fields;

namespace {

constexpr std::size_t kPoseLength = 7;

TransformSample poseFromJSON(const json& value, const Where& where) {
  array(value, where);
  // The length is checked before any element is read, so a 6-element pose fails with "got 6"
  // rather than with an error about element 6.
  if (value.size() != kPoseLength) {
    where.fail(DecodingError::Kind::dataCorrupted,
               "TransformSample must have exactly 7 elements, got " + std::to_string(value.size()));
  }
  double n[kPoseLength];
  for (std::size_t i = 0; i < kPoseLength; ++i) n[i] = number(value[i], where.index(i));
  // The elements are taken in the order px, py, pz, qx, qy, qz, qw, which is the same order
  // poseToJSON writes.
  return {n[0], n[1], n[2], n[3], n[4], n[5], n[6]};
}

json poseToJSON(const TransformSample& s) { return json::array({s.px, s.py, s.pz, s.qx, s.qy, s.qz, s.qw}); }

AnimationTrack trackFromJSON(const json& value, const Where& where) {
  object(value, where);
  AnimationTrack track;
  track.targetId = textField(value, "targetId", where);
  track.perFrame = listField<TransformSample>(value, "perFrame", where, poseFromJSON);
  return track;
}

CameraFrameSample cameraSampleFromJSON(const json& value, const Where& where) {
  object(value, where);
  CameraFrameSample sample;
  // The pose is required, and it is read with the path extended by "pose", so its errors point
  // inside it.
  sample.pose = poseFromJSON(required(value, "pose", where), where.key("pose"));
  sample.fovDeg = numberField(value, "fovDeg", where);
  sample.focusDistanceM = optionalNumberField(value, "focusDistanceM", where);
  return sample;
}

CameraTrack cameraFromJSON(const json& value, const Where& where) {
  object(value, where);
  CameraTrack camera;
  camera.cameraId = textField(value, "cameraId", where);
  camera.slate = textField(value, "slate", where);
  camera.isRef = booleanField(value, "isRef", where);
  camera.perFrame = listField<CameraFrameSample>(value, "perFrame", where, cameraSampleFromJSON);
  return camera;
}

}  // namespace

BakeAnimationDoc BakeAnimationDoc::fromJSON(const json& value) {
  const Where where(BakeBundleFiles::animation);
  object(value, where);
  BakeAnimationDoc doc;
  doc.frameCount = integerField(value, "frameCount", where);
  // number itself is passed as the element reader, so each element of frameTimesS must be a
  // number.
  doc.frameTimesS = listField<double>(value, "frameTimesS", where, number);
  doc.tracks = listField<AnimationTrack>(value, "tracks", where, trackFromJSON);
  doc.cameras = listField<CameraTrack>(value, "cameras", where, cameraFromJSON);
  return doc;
}

json BakeAnimationDoc::toJSON() const {
  json trackList = json::array();
  for (const auto& track : tracks) {
    json samples = json::array();
    for (const auto& sample : track.perFrame) samples.push_back(poseToJSON(sample));
    trackList.push_back({{"targetId", track.targetId}, {"perFrame", samples}});
  }
  json cameraList = json::array();
  for (const auto& camera : cameras) {
    json samples = json::array();
    for (const auto& sample : camera.perFrame) {
      samples.push_back({{"pose", poseToJSON(sample.pose)},
                         {"fovDeg", sample.fovDeg},
                         {"focusDistanceM", sample.focusDistanceM ? json(*sample.focusDistanceM) : json(nullptr)}});
    }
    cameraList.push_back(
        {{"cameraId", camera.cameraId}, {"slate", camera.slate}, {"isRef", camera.isRef}, {"perFrame", samples}});
  }
  // frameCount is written as stored; nothing here checks it against the lengths of the lists.
  return json{{"frameCount", frameCount}, {"frameTimesS", frameTimesS}, {"tracks", trackList}, {"cameras", cameraList}};
}

}  // namespace quorlin::renderkit
