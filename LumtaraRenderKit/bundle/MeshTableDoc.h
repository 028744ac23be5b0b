#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::renderkit {

// A run of 4-byte little-endian values in "meshes.bin": count values from byteOffset on. Nothing
// is checked on decoding; the bundle's readers check a range when it is read.
struct MeshBufferRange {
  std::int64_t byteOffset = 0;
  std::int64_t count = 0;
  bool operator==(const MeshBufferRange&) const = default;
};

// A mesh's plain material. doubleSided and textureRef are carried, not applied.
struct MeshMaterialRecord {
  std::string colorHex;
  double opacity = 0;
  bool doubleSided = false;
  std::optional<std::string> textureRef;
  bool operator==(const MeshMaterialRecord&) const = default;
};

// One mesh: localMatrix holds a 4×4 matrix column by column (translation in entries 12 to 14);
// the document accepts a list of any length and the scene build refuses all but 16.
struct MeshRecord {
  std::string id;
  std::string name;
  std::optional<std::string> shapeId;
  std::vector<double> localMatrix;
  MeshMaterialRecord material;
  std::int64_t vertexCount = 0;
  MeshBufferRange position;
  std::optional<MeshBufferRange> normal;
  std::optional<MeshBufferRange> uv;
  std::optional<MeshBufferRange> index;
  bool operator==(const MeshRecord&) const = default;
};

// The document "meshes.json": the meshes in build order, and texture keys mapped to file names
// under the bundle's "textures/" (held in ascending key order).
struct MeshTableDoc {
  std::vector<MeshRecord> records;
  std::map<std::string, std::string> textures;
  bool operator==(const MeshTableDoc&) const = default;

  // Throws DecodingError naming "meshes.json" and the key path.
  static MeshTableDoc fromJSON(const nlohmann::json& value);
  // Every key; a record writes null for an absent shapeId, normal, uv or index, a material leaves
  // an absent textureRef out.
  nlohmann::json toJSON() const;
};

}  // namespace quorlin::renderkit
