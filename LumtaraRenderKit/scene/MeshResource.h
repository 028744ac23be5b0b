#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlin::renderkit {

using Vector3 = std::array<float, 3>;
using Vector2 = std::array<float, 2>;

// One geometry description: per-vertex positions (and normals and texture coordinates when
// given, one per position) and triangles as vertex indices, three to a triangle.
struct MeshDescriptor {
  std::string name;
  std::vector<Vector3> positions;
  std::optional<std::vector<Vector3>> normals;
  std::optional<std::vector<Vector2>> textureCoordinates;
  std::vector<std::uint32_t> triangleIndices;
};

// Geometry generated from descriptors, held for drawing. Generation is where geometry is checked,
// so nothing past it reads out of bounds.
class MeshResource {
 public:
  // The descriptor's geometry was refused; what() names the fault (not the mesh).
  class GenerationError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Throws GenerationError when normals or texture coordinates do not number one per position,
  // when the index count is not a multiple of three, or when an index is not below the number of
  // positions.
  static MeshResource generate(std::vector<MeshDescriptor> descriptors);

  const std::vector<MeshDescriptor>& descriptors() const { return descriptors_; }

 private:
  explicit MeshResource(std::vector<MeshDescriptor> descriptors) : descriptors_(std::move(descriptors)) {}

  std::vector<MeshDescriptor> descriptors_;
};

}  // namespace quorlin::renderkit
