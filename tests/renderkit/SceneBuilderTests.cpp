/*
 * Tests BundleSceneBuilder, which turns each meshes.json record of a decoded bundle into an entity
 * under one root, with its mesh, material and local matrix. It also tests TransformReplay, which
 * picks clamped animation samples and builds anchor and mesh world matrices. Bundles go through
 * the real decoder, so range errors from meshes.bin reach the builder unchanged. Tests cover
 * record order, optional normals, uvs and indices, the order of per-record checks, hex colour
 * parsing and the matrix conventions.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "LumtaraRenderKit/bundle/BakeBundle.h"
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/scene/BundleSceneBuilder.h"
#include "LumtaraRenderKit/scene/TransformReplay.h"
#include "renderkit/fixtures/TestBundle.h"

namespace quorlin::renderkit {
namespace {

using nlohmann::json;
using testing::errorText;

// A bundle of the given records over 12 floats (0 … 11) followed by the indices 0 1 2 3 4 5.
BakeBundle bundleOf(const json& records) {
  testing::TestBundle parts;
  parts.meshes["records"] = records;
  // Eighteen floats, 0 through 17, fill bytes 0 to 71, and the six uint32 indices follow at byte
  // 72, giving a 96-byte bin. Index ranges therefore start at offset 72, and a 100-value range
  // reports bin size 96.
  parts.meshesBin = testing::floatBytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
  const Bytes indices = testing::uint32Bytes({0, 1, 2, 3, 4, 5});
  parts.meshesBin.insert(parts.meshesBin.end(), indices.begin(), indices.end());
  return BakeBundleDecoder::decode(parts.zip());
}

// Each record gets an identity localMatrix, the material #102030 at opacity 0.5 double-sided, and
// a name built from its id; keys in extra replace or add to these through update.
json record(const std::string& id, int vertexCount, json position, const json& extra = json::object()) {
  json r = {{"id", id},
            {"name", "name of " + id},
            {"localMatrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
            {"material", {{"colorHex", "#102030"}, {"opacity", 0.5}, {"doubleSided", true}}},
            {"vertexCount", vertexCount},
            {"position", position}};
  r.update(extra);
  return r;
}

// A meshes.bin range: byteOffset in bytes, and count in values of four bytes each, hence the
// "+30·4" in range errors.
json range(int byteOffset, int count) { return {{"byteOffset", byteOffset}, {"count", count}}; }

TEST(BundleSceneBuilder, BuildsOneEntityPerRecordInOrder) {
  const BakeBundle bundle = bundleOf({
      record("a", 6, range(0, 18),
             {{"shapeId", "car"}, {"localMatrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}}}),
      record("b", 3, range(0, 12),
             {{"shapeId", "car"}, {"normal", range(0, 9)}, {"uv", range(0, 6)}, {"index", range(72, 3)}}),
      record("c", 3, range(0, 9)),
  });
  // Record a reads 18 floats for 6 vertices, record b's ranges are longer than 3 vertices need and
  // are cut, and record c has no shapeId.
  const BuiltScene scene = BundleSceneBuilder::build(bundle);
  ASSERT_EQ(scene.meshes.size(), 3u);
  ASSERT_EQ(scene.root->children().size(), 3u);
  // Children follow record order, and each mesh entry of the BuiltScene refers to the same entity
  // that the root holds.
  EXPECT_EQ(scene.root->children()[0], scene.meshes[0].entity);
  EXPECT_EQ(scene.meshes[0].shapeId, "car");
  EXPECT_EQ(scene.meshes[1].shapeId, "car");
  EXPECT_FALSE(scene.meshes[2].shapeId.has_value());

  Matrix4 translation = Matrix4::identity();
  translation.columns[3] = {5, 6, 7, 1};
  // The 16 values are read by columns, so values 12 to 14 become the translation in columns[3],
  // and the entity takes it as its transform.
  EXPECT_EQ(scene.meshes[0].localMatrix, translation);
  EXPECT_EQ(scene.meshes[0].entity->transform(), translation);

  // Without an index range: consecutive triples; without normals or uvs: positions and triangles.
  const MeshDescriptor& a = scene.meshes[0].entity->mesh().descriptors().at(0);
  EXPECT_EQ(a.name, "name of a");
  EXPECT_EQ(a.positions.size(), 6u);
  EXPECT_EQ(a.positions[5], (Vector3{15, 16, 17}));
  EXPECT_EQ(a.triangleIndices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(a.normals.has_value());
  EXPECT_FALSE(a.textureCoordinates.has_value());

  // Only the first 3v, 3v and 2v values are used.
  const MeshDescriptor& b = scene.meshes[1].entity->mesh().descriptors().at(0);
  EXPECT_EQ(b.positions.size(), 3u);
  EXPECT_EQ(b.positions[2], (Vector3{6, 7, 8}));
  ASSERT_TRUE(b.normals && b.textureCoordinates);
  EXPECT_EQ(b.textureCoordinates->at(2), (Vector2{4, 5}));
  EXPECT_EQ(b.triangleIndices, (std::vector<std::uint32_t>{0, 1, 2}));

  const SimpleMaterial& material = scene.meshes[2].entity->materials().at(0);
  // #102030 gives 0x10, 0x20 and 0x30 over 255, and opacity 0.5 becomes alpha; roughness is 0 and
  // the material is not metallic.
  EXPECT_EQ(material.color, (SRGBColor{16.0 / 255, 32.0 / 255, 48.0 / 255, 0.5}));
  EXPECT_EQ(material.roughness, 0.0f);
  EXPECT_FALSE(material.isMetallic);

  // An empty records array builds an empty root without error.
  const BuiltScene empty = BundleSceneBuilder::build(bundleOf(json::array()));
  EXPECT_TRUE(empty.root->children().empty());
  EXPECT_TRUE(empty.meshes.empty());
}

TEST(BundleSceneBuilder, FirstRecordThatCannotBeBuiltFailsTheBuild) {
  const json good = record("ok", 3, range(0, 9));
  // Offset 2 is not a multiple of 4, so reading this record's positions fails in the decoder's
  // alignment check.
  const json badRanges = record("later", 3, range(2, 9));
  // Its position range at byte 400 lies outside the 96-byte bin, yet the 15-entry matrix is what
  // gets reported, because the matrix is checked before any range is read.
  const json shortMatrix = record("m2", 3, range(400, 9), {{"localMatrix", json(std::vector<int>(15, 0))}});
  struct Row {
    const char* what;
    json records;
    std::string description;
  };
  // Within a record, localMatrix length is checked first, then the position and normal ranges are
  // read, then vertexCount's sign. Each stream must hold vertexCount times 3, 3 or 2 values.
  // Indices must be below vertexCount and come in a count that is a multiple of three. A missing
  // index range stands for vertexCount consecutive indices, so 4 vertices give an index count of
  // 4.
  const Row rows[] = {
      {"15-entry matrix, checked before its ranges, later records unread", json::array({good, shortMatrix, badRanges}),
       "[render] mesh build failed: mesh m2: localMatrix must have 16 entries"},
      {"17-entry matrix", json::array({record("m", 3, range(0, 9), {{"localMatrix", json(std::vector<int>(17, 0))}})}),
       "[render] mesh build failed: mesh m: localMatrix must have 16 entries"},
      {"range error unchanged", json::array({good, badRanges}),
       "[bakeBundle] meshes.bin range byteOffset 2 is not 4-byte aligned"},
      {"normal read after position", json::array({record("m", 3, range(0, 9), {{"normal", range(0, 100)}})}),
       "[bakeBundle] meshes.bin range [0, +100\u00B74) exceeds bin size 96"},
      {"negative vertexCount", json::array({record("neg", -1, range(0, 9))}),
       "[render] mesh build failed: mesh neg: vertexCount must not be negative, got -1"},
      {"short positions", json::array({record("p", 4, range(0, 9))}),
       "[render] mesh build failed: mesh p: position range holds 9 values, vertexCount 4 needs 3 each"},
      {"short normals", json::array({record("n", 3, range(0, 9), {{"normal", range(0, 8)}})}),
       "[render] mesh build failed: mesh n: normal range holds 8 values, vertexCount 3 needs 3 each"},
      {"short uvs", json::array({record("u", 3, range(0, 9), {{"uv", range(0, 5)}})}),
       "[render] mesh build failed: mesh u: uv range holds 5 values, vertexCount 3 needs 2 each"},
      {"index at the vertex count", json::array({record("i", 3, range(0, 9), {{"index", range(72, 6)}})}),
       "[render] mesh build failed: mesh i: index 3 at position 3 is not below the vertex count 3"},
      {"index count not a multiple of three", json::array({record("i", 3, range(0, 9), {{"index", range(72, 2)}})}),
       "[render] mesh build failed: mesh i: index count 2 is not a multiple of three"},
      {"no index range, vertexCount not a multiple of three", json::array({record("v", 4, range(0, 12))}),
       "[render] mesh build failed: mesh v: index count 4 is not a multiple of three"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const BakeBundle bundle = bundleOf(row.records);
    // Range errors come through as their BakeBundleError text, while the builder's own failures
    // are wrapped by meshBuildFailed and name the record id.
    EXPECT_EQ(errorText([&] { BundleSceneBuilder::build(bundle); }), row.description);
  }
}

TEST(BundleSceneBuilder, MaterialColourReadsSixHexDigits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* hex;
    double opacity;
    SRGBColor color;
  };
  // Exactly six hex digits are read, with one optional leading #, after spaces, tabs and Unicode
  // spaces such as U+00A0 and U+3000 are trimmed; a newline is not trimmed. Anything else falls
  // back to opaque white. A leading + or - takes the place of the #: +00080 gives blue 128 and
  // -00000 gives black, but -00001 is refused. Opacity is clamped into 0 … 1, and NaN becomes 0.
  const Row rows[] = {
      {"#FF8000", 1, {1, 128.0 / 255, 0, 1}},
      {" \tff8000 ", 1, {1, 128.0 / 255, 0, 1}},
      {"\u00A0#102030\u3000", 1, {16.0 / 255, 32.0 / 255, 48.0 / 255, 1}},
      {"\n#102030", 1, {1, 1, 1, 1}},
      {"#fff", 1, {1, 1, 1, 1}},
      {"#FF800080", 1, {1, 1, 1, 1}},
      {"#GG0000", 1, {1, 1, 1, 1}},
      {"", 1, {1, 1, 1, 1}},
      {"##00000", 1, {1, 1, 1, 1}},
      {"+00080", 1, {0, 0, 128.0 / 255, 1}},
      {"-00000", 1, {0, 0, 0, 1}},
      {"-00001", 1, {1, 1, 1, 1}},
      {"#000000", 1.5, {0, 0, 0, 1}},
      {"#000000", 0.25, {0, 0, 0, 0.25}},
      {"#000000", -0.5, {0, 0, 0, 0}},
      {"#000000", nan, {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << '"' << row.hex << "\" " << row.opacity);
    EXPECT_EQ(BundleSceneBuilder::materialColor(row.hex, row.opacity), row.color);
  }
}

TEST(TransformReplay, PicksTheClampedSample) {
  AnimationTrack track{"t", {}};
  // Ten samples whose px equals their frame index, so px shows which sample was picked.
  for (int i = 0; i < 10; ++i) track.perFrame.push_back({double(i), 0, 0, 0, 0, 0, 1});
  // Frames are clamped into 0 … 9: -3 picks the first sample and 1000 the last, while an empty
  // track yields the identity sample.
  EXPECT_EQ(TransformReplay::sample(track, -3).px, 0);
  EXPECT_EQ(TransformReplay::sample(track, 4).px, 4);
  EXPECT_EQ(TransformReplay::sample(track, 1000).px, 9);
  EXPECT_EQ(TransformReplay::sample(AnimationTrack{"e", {}}, 5), TransformSample::identity());
  EXPECT_EQ(TransformReplay::anchorWorld(TransformSample::identity()), Matrix4::identity());

  CameraTrack camera{"c", "A", false, {}};
  // A camera track without samples gives no sample at all rather than an identity. With two
  // samples, 7 clamps to the second (fov 50) and -7 to the first (fov 40).
  EXPECT_FALSE(TransformReplay::cameraSample(camera, 0).has_value());
  camera.perFrame = {{{}, 40, std::nullopt}, {{}, 50, 2.0}};
  EXPECT_EQ(TransformReplay::cameraSample(camera, 7)->fovDeg, 50);
  EXPECT_EQ(TransformReplay::cameraSample(camera, -7)->fovDeg, 40);
}

TEST(TransformReplay, MatricesFollowTheColumnRule) {
  // Anything other than exactly 16 values gives no matrix.
  EXPECT_FALSE(TransformReplay::matrix(std::vector<double>(15, 0)).has_value());
  const auto translation = TransformReplay::matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1});
  ASSERT_TRUE(translation.has_value());
  EXPECT_EQ(translation->columns[3], (std::array<float, 4>{5, 6, 7, 1}));
  // The doubles are narrowed to float, so 0.1 compares equal to 0.1f.
  EXPECT_EQ(TransformReplay::matrix(std::vector<double>(16, 0.1))->columns[1][2], 0.1f);

  // The quaternion is used as given: (1, 0, 0, 1) is no unit quaternion.
  const Matrix4 unnormalised = TransformReplay::anchorWorld({1, 2, 3, 1, 0, 0, 1});
  // The sample is px, py, pz, then the quaternion x, y, z, w. With x = 1, w = 1 and y = z = 0, the
  // quaternion formula gives 1 − 2(x² + y²) = −1 on the diagonal of columns 1 and 2, and ±2wx = ±2
  // off it, while the position 1, 2, 3 fills columns[3].
  EXPECT_EQ(unnormalised.columns[0], (std::array<float, 4>{1, 0, 0, 0}));
  EXPECT_EQ(unnormalised.columns[1], (std::array<float, 4>{0, -1, 2, 0}));
  EXPECT_EQ(unnormalised.columns[2], (std::array<float, 4>{0, -2, -1, 0}));
  EXPECT_EQ(unnormalised.columns[3], (std::array<float, 4>{1, 2, 3, 1}));

  // A quarter turn about z moves x onto y.
  const float half = static_cast<float>(std::sqrt(0.5));
  // With x = y = 0 and z = w = √0.5, column 0, the image of the x axis, becomes (0, 1, 0).
  const Matrix4 turn = TransformReplay::anchorWorld({0, 0, 0, 0, 0, half, half});
  EXPECT_NEAR(turn.columns[0][0], 0, 1e-6);
  EXPECT_NEAR(turn.columns[0][1], 1, 1e-6);

  const Matrix4 anchor = TransformReplay::anchorWorld({1, 2, 3, 0, 0, half, half});
  // meshWorld multiplies anchor by local, so an identity on either side returns the other matrix
  // unchanged.
  EXPECT_EQ(TransformReplay::meshWorld(anchor, Matrix4::identity()), anchor);
  EXPECT_EQ(TransformReplay::meshWorld(Matrix4::identity(), *translation), *translation);
  // The local matrix moves a point first: (5, 6, 7) turned a quarter about z is (-6, 5, 7).
  const Matrix4 world =
      TransformReplay::meshWorld(TransformReplay::anchorWorld({0, 0, 0, 0, 0, half, half}), *translation);
  // The tolerance allows for float rounding in √0.5.
  EXPECT_NEAR(world.columns[3][0], -6, 1e-5);
  EXPECT_NEAR(world.columns[3][1], 5, 1e-5);
  EXPECT_NEAR(world.columns[3][2], 7, 1e-5);
}

}  // namespace
}  // namespace quorlin::renderkit
