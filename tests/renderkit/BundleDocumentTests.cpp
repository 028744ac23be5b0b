/*
 * Checks fromJSON and toJSON for the animation, mesh-table and photometry documents against their
 * shape rules. Each failure row edits a copy of a valid document and compares the full message,
 * which names the document and the JSON path of the first failing value. The success tests decode
 * a document, look at chosen fields, and encode it again to check that the round trip gives an
 * equal document. Values that disagree across fields, such as a frame count against the number of
 * samples, are not compared at this level.
 */
#include <gtest/gtest.h>

#include "LumtaraRenderKit/bundle/BakeAnimationDoc.h"
#include "LumtaraRenderKit/bundle/MeshTableDoc.h"
#include "LumtaraRenderKit/bundle/PhotometryDoc.h"
#include "renderkit/fixtures/TestBundle.h"

namespace quorlin::renderkit {
namespace {

using nlohmann::json;
using testing::errorText;

// frameCount 10 with two frame times and three track samples still decodes, because fromJSON
// checks types and shapes, not counts. Each transform sample is seven numbers. The first camera
// frame omits focusDistanceM and the second sets it to null.
json validAnimation() {
  return json{
      {"frameCount", 10},
      {"frameTimesS", {0, 0.5}},
      {"tracks",
       {{{"targetId", "shape1"}, {"perFrame", {{1, 2, 3, 0, 0, 0, 1}, {4, 5, 6, 0, 0, 0, 1}, {7, 8, 9, 0, 0, 0, 1}}}}}},
      {"cameras",
       {{{"cameraId", "A"},
         {"slate", "A1"},
         {"isRef", true},
         {"perFrame",
          {{{"pose", {0, 0, 5, 0, 0, 0, 1}}, {"fovDeg", 50}},
           {{"pose", {0, 0, 5, 0, 0, 0, 1}}, {"fovDeg", 40.5}, {"focusDistanceM", nullptr}}}}}}}};
}

// Record m1 gets normal and uv ranges and textureRef "wood", which the textures map names; record
// m2 is the fixture's triangle record with an id only.
json validMeshTable() {
  json record = testing::triangleRecord("m1", "shape1");
  record["normal"] = {{"byteOffset", 0}, {"count", 9}};
  record["uv"] = {{"byteOffset", 0}, {"count", 6}};
  record["material"]["textureRef"] = "wood";
  return json{{"records", {record, testing::triangleRecord("m2")}}, {"textures", {{"wood", "wood.png"}}}};
}

struct DocumentRow {
  const char* what;
  std::function<void(json&)> change;
  std::string description;
};

// Doc must offer a static fromJSON that takes json. Each row works on its own copy of valid, so
// edits never add up across rows.
template <typename Doc>
void expectFailures(const json& valid, const std::vector<DocumentRow>& rows) {
  for (const DocumentRow& row : rows) {
    SCOPED_TRACE(row.what);
    json document = valid;
    row.change(document);
    EXPECT_EQ(errorText([&] { Doc::fromJSON(document); }), row.description);
  }
}

TEST(AnimationDocument, RefusesWhatBreaksItsShape) {
  // Builds a change that replaces the second sample of track 0 with value.
  const auto pose = [](const json& value) { return [=](json& d) { d["tracks"][0]["perFrame"][1] = value; }; };
  // A sample must be an array of exactly seven numbers; a bad element adds its index to the path,
  // as in perFrame[1][2]. Booleans are not taken as integers and numbers are not taken as
  // booleans. A null required key has its own message, distinct from a missing one.
  expectFailures<BakeAnimationDoc>(
      validAnimation(),
      {
          {"six numbers", pose({1, 2, 3, 4, 5, 6}),
           "animation.json: tracks[0].perFrame[1]: TransformSample must have exactly 7 elements, got 6"},
          {"eight numbers", pose({1, 2, 3, 4, 5, 6, 7, 8}),
           "animation.json: tracks[0].perFrame[1]: TransformSample must have exactly 7 elements, got 8"},
          {"no numbers", pose(json::array()),
           "animation.json: tracks[0].perFrame[1]: TransformSample must have exactly 7 elements, got 0"},
          {"an object", pose({{"px", 0}, {"py", 0}, {"pz", 0}, {"qx", 0}, {"qy", 0}, {"qz", 0}, {"qw", 1}}),
           "animation.json: tracks[0].perFrame[1]: expected an array, found an object"},
          {"a text inside", pose({1, 2, "3", 0, 0, 0, 1}),
           "animation.json: tracks[0].perFrame[1][2]: expected a number, found a string"},
          {"camera pose", [](json& d) { d["cameras"][0]["perFrame"][0]["pose"] = {1}; },
           "animation.json: cameras[0].perFrame[0].pose: TransformSample must have exactly 7 elements, got 1"},
          {"no cameras", [](json& d) { d.erase("cameras"); }, "animation.json: cameras: required key is missing"},
          {"frameCount 2.5", [](json& d) { d["frameCount"] = 2.5; },
           "animation.json: frameCount: expected a 64-bit integer, found 2.5"},
          {"frameCount true", [](json& d) { d["frameCount"] = true; },
           "animation.json: frameCount: expected a 64-bit integer, found a boolean"},
          {"first failing key decides",
           [](json& d) {
             // With tracks removed and frameCount broken, frameCount is the one reported.
             d.erase("tracks");
             d["frameCount"] = "x";
           },
           "animation.json: frameCount: expected a 64-bit integer, found a string"},
          {"targetId null", [](json& d) { d["tracks"][0]["targetId"] = nullptr; },
           "animation.json: tracks[0].targetId: required key is null"},
          {"no fovDeg", [](json& d) { d["cameras"][0]["perFrame"][1].erase("fovDeg"); },
           "animation.json: cameras[0].perFrame[1].fovDeg: required key is missing"},
          {"isRef 1", [](json& d) { d["cameras"][0]["isRef"] = 1; },
           "animation.json: cameras[0].isRef: expected a boolean, found a number"},
          {"a top-level array", [](json& d) { d = json::array(); },
           "animation.json: expected an object, found an array"},
      });
}

TEST(AnimationDocument, DecodesAndEncodesItsForm) {
  json document = validAnimation();
  // Unknown keys are ignored on decode.
  document["unknown"] = 1;
  const BakeAnimationDoc doc = BakeAnimationDoc::fromJSON(document);
  EXPECT_EQ(doc.frameCount, 10);
  ASSERT_EQ(doc.tracks.size(), 1u);
  EXPECT_EQ(doc.tracks[0].perFrame.size(), 3u);
  EXPECT_EQ(doc.tracks[0].perFrame[2], (TransformSample{7, 8, 9, 0, 0, 0, 1}));
  EXPECT_EQ(doc.cameras[0].perFrame[0].fovDeg, 50.0);
  // An omitted focusDistanceM and a null one both decode as absent.
  EXPECT_FALSE(doc.cameras[0].perFrame[0].focusDistanceM.has_value());
  EXPECT_FALSE(doc.cameras[0].perFrame[1].focusDistanceM.has_value());

  const json encoded = doc.toJSON();
  // Encoding writes an absent value as an explicit null key rather than leaving the key out.
  EXPECT_EQ(encoded["cameras"][0]["perFrame"][0]["focusDistanceM"], nullptr);
  EXPECT_TRUE(encoded["cameras"][0]["perFrame"][0].contains("focusDistanceM"));
  // Decoding the encoded form must give back an equal document.
  EXPECT_EQ(BakeAnimationDoc::fromJSON(encoded), doc);

  BakeAnimationDoc identity;
  identity.tracks.push_back({"x", {TransformSample::identity()}});
  // The identity sample is a zero position with quaternion w = 1, written as seven numbers.
  EXPECT_EQ(identity.toJSON()["tracks"][0]["perFrame"][0], json({0, 0, 0, 0, 0, 0, 1}));
  // Zero frames and empty arrays still make a valid document.
  const BakeAnimationDoc empty = BakeAnimationDoc::fromJSON(
      {{"frameCount", 0}, {"frameTimesS", json::array()}, {"tracks", json::array()}, {"cameras", json::array()}});
  EXPECT_TRUE(empty.tracks.empty());
}

TEST(MeshTableDocument, RefusesWhatBreaksItsShape) {
  // Builds a change that sets key on the first record.
  const auto record = [](const char* key, const json& value) { return [=](json& d) { d["records"][0][key] = value; }; };
  // vertexCount and byteOffset must be 64-bit integers. 3.5 is refused, and so is 1e19, which lies
  // past 9223372036854775807 and is printed as 1e+19.
  expectFailures<MeshTableDoc>(
      validMeshTable(),
      {
          {"no textures", [](json& d) { d.erase("textures"); }, "meshes.json: textures: required key is missing"},
          {"texture not a text", [](json& d) { d["textures"]["wood"] = 3; },
           "meshes.json: textures.wood: expected a string, found a number"},
          {"vertexCount 3.5", record("vertexCount", 3.5),
           "meshes.json: records[0].vertexCount: expected a 64-bit integer, found 3.5"},
          {"doubleSided 1", [](json& d) { d["records"][1]["material"]["doubleSided"] = 1; },
           "meshes.json: records[1].material.doubleSided: expected a boolean, found a number"},
          {"position null", record("position", nullptr), "meshes.json: records[0].position: required key is null"},
          {"range without count", [](json& d) { d["records"][0]["normal"].erase("count"); },
           "meshes.json: records[0].normal.count: required key is missing"},
          {"matrix with a text", [](json& d) { d["records"][0]["localMatrix"][4] = "0"; },
           "meshes.json: records[0].localMatrix[4]: expected a number, found a string"},
          {"shapeId a number", record("shapeId", 7),
           "meshes.json: records[0].shapeId: expected a string, found a number"},
          {"byteOffset past 64 bits", [](json& d) { d["records"][0]["position"]["byteOffset"] = 1e19; },
           "meshes.json: records[0].position.byteOffset: expected a 64-bit integer, found 1e+19"},
      });
}

TEST(MeshTableDocument, DecodesAndEncodesItsForm) {
  json document = validMeshTable();
  document["records"][1]["normal"] = nullptr;
  document["records"][1]["shapeId"] = nullptr;
  // Fifteen entries are accepted here; the 16-entry rule is applied when BundleSceneBuilder builds
  // the mesh.
  document["records"][1]["localMatrix"] = json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  // An integer opacity is read as the double 1.0.
  document["records"][1]["material"]["opacity"] = 1;
  // Unknown record keys are ignored.
  document["records"][0]["note"] = "ignored";
  const MeshTableDoc doc = MeshTableDoc::fromJSON(document);
  ASSERT_EQ(doc.records.size(), 2u);
  EXPECT_EQ(doc.records[0].shapeId, "shape1");
  EXPECT_EQ(doc.records[0].normal, (MeshBufferRange{0, 9}));
  EXPECT_EQ(doc.records[0].material.textureRef, "wood");
  EXPECT_FALSE(doc.records[1].shapeId.has_value());
  EXPECT_FALSE(doc.records[1].normal.has_value());
  EXPECT_FALSE(doc.records[1].uv.has_value());
  EXPECT_EQ(doc.records[1].localMatrix.size(), 15u);
  EXPECT_EQ(doc.records[1].material.opacity, 1.0);
  EXPECT_EQ(doc.textures.at("wood"), "wood.png");

  const json encoded = doc.toJSON();
  // Absent shapeId, normal and uv are written as explicit nulls.
  for (const char* key : {"shapeId", "normal", "uv"}) {
    EXPECT_TRUE(encoded["records"][1].contains(key)) << key;
    EXPECT_EQ(encoded["records"][1][key], nullptr) << key;
  }
  // An absent textureRef, by contrast, is left out entirely.
  EXPECT_FALSE(encoded["records"][1]["material"].contains("textureRef"));
  EXPECT_EQ(MeshTableDoc::fromJSON(encoded), doc);
  // A table with no records and no textures decodes.
  EXPECT_TRUE(MeshTableDoc::fromJSON({{"records", json::array()}, {"textures", json::object()}}).records.empty());
}

TEST(PhotometryDocument, RefusesWhatBreaksItsShape) {
  // A sun and a light are added, so the rows below have their fields to change.
  json withParts = testing::validPhotometry();
  withParts["suns"] = {{{"id", "s"},
                        {"azDeg", 1},
                        {"elDeg", 2},
                        {"lux", 3},
                        {"discRadiusM", 4},
                        {"distanceM", 5},
                        {"falloff", 1},
                        {"castShadow", true},
                        {"mode", "sun"},
                        {"lockSunColor", false}}};
  withParts["lights"] = {{{"id", "l"},
                          {"name", "Key"},
                          {"fixtureId", "f"},
                          {"outputLumens", 1000},
                          {"luxAt10ft", 50},
                          {"beamAngleDeg", 30},
                          {"dimmer", 1},
                          {"colorHex", "#fff"},
                          {"heightM", 2},
                          {"aimAngleRad", 0.5},
                          {"lightOn", true}}};
  // Builds a change that sets exposure.meterMode to value.
  const auto exposure = [](const json& value) { return [=](json& d) { d["exposure"]["meterMode"] = value; }; };
  // Enum texts must match exactly: "incident" and "Incident-Dome" are refused while
  // "incident-dome" decodes, and an empty mode is unknown too. Each constant is a required key.
  expectFailures<PhotometryDoc>(
      withParts, {
                     {"meterMode shortened", exposure("incident"),
                      "photometry.json: exposure.meterMode: unknown value \"incident\""},
                     {"meterMode in capitals", exposure("Incident-Dome"),
                      "photometry.json: exposure.meterMode: unknown value \"Incident-Dome\""},
                     {"mode empty", [](json& d) { d["suns"][0]["mode"] = ""; },
                      "photometry.json: suns[0].mode: unknown value \"\""},
                     {"no lightOn", [](json& d) { d["lights"][0].erase("lightOn"); },
                      "photometry.json: lights[0].lightOn: required key is missing"},
                     {"no lockSunColor", [](json& d) { d["suns"][0].erase("lockSunColor"); },
                      "photometry.json: suns[0].lockSunColor: required key is missing"},
                     {"no constants", [](json& d) { d.erase("constants"); },
                      "photometry.json: constants: required key is missing"},
                     {"castShadow 1", [](json& d) { d["suns"][0]["castShadow"] = 1; },
                      "photometry.json: suns[0].castShadow: expected a boolean, found a number"},
                     {"a constant missing", [](json& d) { d["constants"].erase("incidentConstantDome"); },
                      "photometry.json: constants.incidentConstantDome: required key is missing"},
                 });
  const PhotometryDoc doc = PhotometryDoc::fromJSON(withParts);
  // cctK and colorOverrideHex were not given, so they stay absent.
  EXPECT_FALSE(doc.suns[0].cctK.has_value());
  EXPECT_FALSE(doc.suns[0].colorOverrideHex.has_value());
  // Unlike the mesh table's nulls, an absent colorOverrideHex is left out of the encoded sun.
  EXPECT_FALSE(doc.toJSON()["suns"][0].contains("colorOverrideHex"));
  EXPECT_EQ(PhotometryDoc::fromJSON(doc.toJSON()), doc);
}

TEST(PhotometryDocument, DecodesValuesUnchanged) {
  json document = testing::validPhotometry();
  document["exposure"]["meterMode"] = "incident-dome";
  // A null cctK reads as absent.
  document["ambient"]["cctK"] = nullptr;
  const PhotometryDoc doc = PhotometryDoc::fromJSON(document);
  EXPECT_EQ(doc.exposure.meterMode, MeterMode::incidentDome);
  EXPECT_EQ(doc.exposure.iso, 800.0);
  EXPECT_FALSE(doc.ambient.cctK.has_value());
  EXPECT_EQ(doc.constants, PhotometryConstants::expectedV1);

  // fromJSON does not compare the constants with expectedV1: raising each one by one still
  // decodes, only to an unequal value.
  for (auto& [key, value] : document["constants"].items()) value = value.get<double>() + 1;
  EXPECT_NE(PhotometryDoc::fromJSON(document).constants, PhotometryConstants::expectedV1);
  // The text converters return an optional and match case, so "Reflected" gives nothing.
  EXPECT_EQ(sunModeFromText("moon"), SunMode::moon);
  EXPECT_EQ(meterModeFromText("reflected"), MeterMode::reflected);
  EXPECT_FALSE(meterModeFromText("Reflected").has_value());
}

}  // namespace
}  // namespace quorlin::renderkit
