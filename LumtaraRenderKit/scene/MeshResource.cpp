/*
 * Checks every descriptor before any resource is made: per-vertex arrays must match the position
 * count, indices must come in threes, and each index must name an existing position. The first
 * fault throws GenerationError; only when all descriptors pass are they moved into the resource.
 */
#include "LumtaraRenderKit/scene/MeshResource.h"

namespace quorlin::renderkit {

MeshResource MeshResource::generate(std::vector<MeshDescriptor> descriptors) {
  for (const MeshDescriptor& d : descriptors) {
    const std::size_t vertices = d.positions.size();
    if (d.normals && d.normals->size() != vertices) {
      throw GenerationError(std::to_string(d.normals->size()) + " normals for " + std::to_string(vertices) +
                            " vertices");
    }
    if (d.textureCoordinates && d.textureCoordinates->size() != vertices) {
      throw GenerationError(std::to_string(d.textureCoordinates->size()) + " texture coordinates for " +
                            std::to_string(vertices) + " vertices");
    }
    if (d.triangleIndices.size() % 3 != 0) {
      throw GenerationError("index count " + std::to_string(d.triangleIndices.size()) + " is not a multiple of three");
    }
    for (std::size_t i = 0; i < d.triangleIndices.size(); ++i) {
      // An empty position list refuses any index, so a mesh with no positions must have no
      // triangles.
      if (d.triangleIndices[i] >= vertices) {
        throw GenerationError("index " + std::to_string(d.triangleIndices[i]) + " at position " + std::to_string(i) +
                              " is not below the vertex count " + std::to_string(vertices));
      }
    }
  }
  return MeshResource(std::move(descriptors));
}

}  // namespace quorlin::renderkit
