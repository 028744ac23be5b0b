#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumtaraRenderKit/bundle/BakeBundle.h"
#include "LumtaraRenderKit/scene/Entity.h"
#include "LumtaraRenderKit/scene/Matrix4.h"
#include "LumtaraRenderKit/scene/SimpleMaterial.h"

namespace quorlin::renderkit {

// One built mesh: its entity (shared with the scene), the record's shapeId, by which an animation
// track with that targetId finds it, and its local matrix.
struct BuiltMesh {
  std::shared_ptr<ModelEntity> entity;
  std::optional<std::string> shapeId;
  Matrix4 localMatrix;
};

// A root entity whose children are the mesh entities, and the built meshes in mesh-table order.
struct BuiltScene {
  std::shared_ptr<Entity> root;
  std::vector<BuiltMesh> meshes;
};

// Turns a decoded bundle's mesh table into a scene: one model entity per record, in order, each
// with its geometry from "meshes.bin", a one-colour material and its local matrix as transform.
namespace BundleSceneBuilder {

// Throws at the first record that cannot be built, and returns nothing partial:
//  - RenderError::meshBuildFailed("mesh <id>: …") for a localMatrix without 16 entries (checked
//    before any range is read), a negative vertexCount, a position or normal range shorter than
//    3 × vertexCount, a uv range shorter than 2 × vertexCount, no index range with a vertexCount
//    beyond 32-bit indices, an index count not a multiple of three, or an index not below
//    vertexCount;
//  - the BakeBundleError of a range that cannot be read (read in the order position, normal, uv,
//    index).
// Only the first 3v, 3v and 2v values of the vertex ranges are used. Runs on the calling thread
// and touches nothing shared.
BuiltScene build(const BakeBundle& bundle);

// The record's entity, without its transform. Throws as build does for that record.
std::shared_ptr<ModelEntity> makeModelEntity(const MeshRecord& record, const BakeBundle& bundle);

// The colour of "#RRGGBB" (blanks around it and the "#" optional; a leading "+" or "-" is read as
// an integer parse reads it), white for any other text; alpha is the opacity held to 0…1, 0 for
// not-a-number.
SRGBColor materialColor(std::string_view hex, double opacity);

}  // namespace BundleSceneBuilder

}  // namespace quorlin::renderkit
