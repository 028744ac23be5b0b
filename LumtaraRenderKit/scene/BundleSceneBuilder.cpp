/*
 * Builds a scene from the bundle's mesh table. build checks each record's local matrix, and
 * makeModelEntity reads the record's ranges into a MeshDescriptor and lets MeshResource::generate
 * check the geometry. Each entity goes both under the root and into the meshes list. Failures
 * found here go through fail, which puts the record id in front of the message.
 */
#include "LumtaraRenderKit/scene/BundleSceneBuilder.h"

#include <cmath>
#include <limits>

#include "LumtaraRenderKit/Blanks.h"
#include "LumtaraRenderKit/BoundedText.h"
#include "LumtaraRenderKit/render/RenderError.h"
#include "LumtaraRenderKit/scene/MeshResource.h"
#include "LumtaraRenderKit/scene/TransformReplay.h"

namespace quorlin::renderkit::BundleSceneBuilder {
namespace {

// Marked noreturn so callers may use values that are set only on the success path, such as mesh in
// makeModelEntity.
[[noreturn]] void fail(const MeshRecord& record, const std::string& cause) {
  throw RenderError::meshBuildFailed("mesh " + boundedText(record.id) + ": " + cause);
}

// Groups the first vertexCount × width values; the range must hold at least that many.
template <std::size_t width>
std::vector<std::array<float, width>> group(const std::vector<float>& values, std::int64_t vertexCount,
                                            const char* rangeName, const MeshRecord& record) {
  const auto vertices = static_cast<std::uint64_t>(vertexCount);
  // Dividing the count instead of multiplying vertexCount by width avoids overflow; with 10 values
  // and width 3, vertexCount 4 fails (10 / 3 = 3) while 3 passes and the tenth value is ignored.
  if (values.size() / width < vertices) {
    fail(record, std::string(rangeName) + " range holds " + std::to_string(values.size()) + " values, vertexCount " +
                     std::to_string(vertexCount) + " needs " + std::to_string(width) + " each");
  }
  std::vector<std::array<float, width>> grouped(static_cast<std::size_t>(vertices));
  for (std::size_t i = 0; i < grouped.size(); ++i) {
    for (std::size_t k = 0; k < width; ++k) grouped[i][k] = values[width * i + k];
  }
  return grouped;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned integer parse in base 16 of the whole text, with an optional sign as its first
// character; "-" takes only zeros (giving 0).
std::optional<std::uint32_t> parseHex(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  // A sign is allowed only on zero: "-000000" gives 0, black, while "-000001" is refused and the
  // colour stays white.
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

SRGBColor materialColor(std::string_view hex, double opacity) {
  std::string_view text = trimBlanks(hex);
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  SRGBColor color{1, 1, 1, 1};
  if (text.size() == 6) {
    if (const auto n = parseHex(text)) {
      // For "#FF8000" the channels are 255/255 = 1, 128/255 ≈ 0.502 and 0/255 = 0.
      color.red = static_cast<double>((*n >> 16) & 255) / 255;
      color.green = static_cast<double>((*n >> 8) & 255) / 255;
      color.blue = static_cast<double>(*n & 255) / 255;
    }
  }
  if (opacity >= 1) {
    color.alpha = 1;
  } else if (opacity >= 0) {
    color.alpha = opacity;
  } else {
    color.alpha = 0;  // below 0, or not a number
  }
  return color;
}

std::shared_ptr<ModelEntity> makeModelEntity(const MeshRecord& record, const BakeBundle& bundle) {
  const std::int64_t v = record.vertexCount;
  // Checked before any range is read, so a negative count never reaches the unsigned casts in
  // group.
  if (v < 0) fail(record, "vertexCount must not be negative, got " + std::to_string(v));
  MeshDescriptor descriptor;
  descriptor.name = record.name;
  descriptor.positions = group<3>(bundle.positions(record), v, "position", record);
  // group keeps exactly vertexCount entries, so generate's one-per-position check never fails for
  // normals or uvs that group accepted.
  if (auto normals = bundle.normals(record)) descriptor.normals = group<3>(*normals, v, "normal", record);
  if (auto uvs = bundle.uvs(record)) descriptor.textureCoordinates = group<2>(*uvs, v, "uv", record);
  if (auto indices = bundle.indices(record)) {
    descriptor.triangleIndices = std::move(*indices);
  } else {
    if (static_cast<std::uint64_t>(v) > std::numeric_limits<std::uint32_t>::max()) {
      fail(record, "vertexCount " + std::to_string(v) + " is beyond 32-bit indices");
    }
    // Without an index range the vertices are drawn in order, each three a triangle; vertexCount 4
    // gives four indices, which generate refuses as not a multiple of three.
    descriptor.triangleIndices.resize(static_cast<std::size_t>(v));
    for (std::size_t i = 0; i < descriptor.triangleIndices.size(); ++i) {
      descriptor.triangleIndices[i] = static_cast<std::uint32_t>(i);
    }
  }
  std::vector<MeshDescriptor> descriptors;
  descriptors.push_back(std::move(descriptor));
  std::optional<MeshResource> mesh;
  try {
    mesh = MeshResource::generate(std::move(descriptors));
  } catch (const MeshResource::GenerationError& error) {
    // The generator's message is rethrown as meshBuildFailed with the mesh id in front.
    fail(record, error.what());
  }
  SimpleMaterial material{materialColor(record.material.colorHex, record.material.opacity), 0.0f, false};
  return std::make_shared<ModelEntity>(std::move(*mesh), std::vector<SimpleMaterial>{material});
}

BuiltScene build(const BakeBundle& bundle) {
  BuiltScene scene{std::make_shared<Entity>(), {}};
  for (const MeshRecord& record : bundle.meshTable().records) {
    // The matrix is checked before makeModelEntity, so a bad matrix fails without reading any
    // range.
    const std::optional<Matrix4> local = TransformReplay::matrix(record.localMatrix);
    if (!local) fail(record, "localMatrix must have 16 entries");
    std::shared_ptr<ModelEntity> entity = makeModelEntity(record, bundle);
    entity->setTransform(*local);
    scene.root->addChild(entity);
    // The same entity is the root's child and the BuiltMesh's, so SceneReplay's setTransform moves
    // the node in the scene.
    scene.meshes.push_back(BuiltMesh{std::move(entity), record.shapeId, *local});
  }
  return scene;
}

}  // namespace quorlin::renderkit::BundleSceneBuilder
