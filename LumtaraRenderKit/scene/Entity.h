#pragma once

#include <memory>
#include <vector>

#include "LumtaraRenderKit/scene/Matrix4.h"
#include "LumtaraRenderKit/scene/MeshResource.h"
#include "LumtaraRenderKit/scene/SimpleMaterial.h"

namespace quorlin::renderkit {

// A node of a scene: its transform relative to its parent, kept as the whole matrix (shear
// included), and its children. Belongs to the scene that made it; not shared between threads.
class Entity {
 public:
  virtual ~Entity() = default;

  const Matrix4& transform() const { return transform_; }
  void setTransform(const Matrix4& transform) { transform_ = transform; }

  // The child's transform stays relative to this entity.
  void addChild(std::shared_ptr<Entity> child) { children_.push_back(std::move(child)); }
  const std::vector<std::shared_ptr<Entity>>& children() const { return children_; }

 private:
  Matrix4 transform_ = Matrix4::identity();
  std::vector<std::shared_ptr<Entity>> children_;
};

// An entity that carries geometry and one material.
class ModelEntity : public Entity {
 public:
  ModelEntity(MeshResource mesh, std::vector<SimpleMaterial> materials)
      : mesh_(std::move(mesh)), materials_(std::move(materials)) {}

  const MeshResource& mesh() const { return mesh_; }
  const std::vector<SimpleMaterial>& materials() const { return materials_; }

 private:
  MeshResource mesh_;
  std::vector<SimpleMaterial> materials_;
};

}  // namespace quorlin::renderkit
