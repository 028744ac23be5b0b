#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LumtaraRenderKit/Bytes.h"
#include "LumtaraRenderKit/bundle/BakeAnimationDoc.h"
#include "LumtaraRenderKit/bundle/BakeBundleManifest.h"
#include "LumtaraRenderKit/bundle/MeshTableDoc.h"
#include "LumtaraRenderKit/bundle/PhotometryDoc.h"

namespace quorlin::renderkit {

// A decoded bake bundle: the four documents, the raw mesh buffer "meshes.bin" and the textures
// named by the mesh table (key to bytes). Immutable once the decoder has built it, so any number
// of threads may read one bundle at once.
//
// The readers take a range of "meshes.bin" (4-byte little-endian values) and return exactly count
// values in buffer order, checking the range first: a byteOffset that is not a multiple of 4 is
// BakeBundleError::misalignedRange; a negative offset or count, or a range past the end of the
// buffer, is rangeOutOfBounds. The check never wraps around, whatever the numbers.
class BakeBundle {
 public:
  BakeBundle(BakeBundleManifest manifest, MeshTableDoc meshTable, BakeAnimationDoc animation, PhotometryDoc photometry,
             Bytes meshesBin, std::map<std::string, Bytes> textures);

  const BakeBundleManifest& manifest() const { return manifest_; }
  const MeshTableDoc& meshTable() const { return meshTable_; }
  const BakeAnimationDoc& animation() const { return animation_; }
  const PhotometryDoc& photometry() const { return photometry_; }
  const Bytes& meshesBin() const { return meshesBin_; }
  const std::map<std::string, Bytes>& textures() const { return textures_; }

  // Throw BakeBundleError; std::bad_alloc when the values do not fit in memory.
  std::vector<float> floats(const MeshBufferRange& range) const;
  std::vector<std::uint32_t> uint32s(const MeshBufferRange& range) const;
  std::vector<float> positions(const MeshRecord& record) const;
  // Absent, without a check, when the record has no such range.
  std::optional<std::vector<float>> normals(const MeshRecord& record) const;
  std::optional<std::vector<float>> uvs(const MeshRecord& record) const;
  std::optional<std::vector<std::uint32_t>> indices(const MeshRecord& record) const;

 private:
  // Throws when the range cannot be read; returns the first byte's offset.
  std::size_t checkedStart(const MeshBufferRange& range) const;

  BakeBundleManifest manifest_;
  MeshTableDoc meshTable_;
  BakeAnimationDoc animation_;
  PhotometryDoc photometry_;
  Bytes meshesBin_;
  std::map<std::string, Bytes> textures_;
};

}  // namespace quorlin::renderkit
