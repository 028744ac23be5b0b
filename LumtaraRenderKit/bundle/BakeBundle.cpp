/*
 * Holds the decoded parts of a bundle, moved in once, and reads typed values out of the mesh
 * buffer. Every reader passes through checkedStart before touching memory. It then assembles count
 * 4-byte little-endian values starting at the checked offset. The record readers map a mesh
 * record's ranges onto these readers and return nothing when an optional range is absent.
 */
#include "LumtaraRenderKit/bundle/BakeBundle.h"

#include <cstring>

#include "LumtaraRenderKit/bundle/BakeBundleError.h"

namespace quorlin::renderkit {
namespace {

// Builds the value byte by byte, so the result does not depend on the host's byte order.
std::uint32_t littleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

BakeBundle::BakeBundle(BakeBundleManifest manifest, MeshTableDoc meshTable, BakeAnimationDoc animation,
                       PhotometryDoc photometry, Bytes meshesBin, std::map<std::string, Bytes> textures)
    : manifest_(std::move(manifest)),
      meshTable_(std::move(meshTable)),
      animation_(std::move(animation)),
      photometry_(std::move(photometry)),
      meshesBin_(std::move(meshesBin)),
      textures_(std::move(textures)) {}

std::size_t BakeBundle::checkedStart(const MeshBufferRange& range) const {
  const std::int64_t offset = range.byteOffset;
  const std::int64_t count = range.count;
  const std::int64_t size = static_cast<std::int64_t>(meshesBin_.size());
  // Alignment is tested first. An offset of -2 is therefore reported as misaligned, while -4
  // passes this test and fails the sign test on the next line.
  if (offset % 4 != 0) throw BakeBundleError::misalignedRange(offset);
  if (offset < 0 || count < 0) throw BakeBundleError::rangeOutOfBounds(offset, count, size);
  // offset + 4 × count > size, asked without forming a sum that could wrap.
  if (offset > size || count > (size - offset) / 4) throw BakeBundleError::rangeOutOfBounds(offset, count, size);
  return static_cast<std::size_t>(offset);
}

std::vector<float> BakeBundle::floats(const MeshBufferRange& range) const {
  // The range is checked before the vector is sized, so count is already bounded by the buffer
  // when memory is allocated.
  const std::uint8_t* p = meshesBin_.data() + checkedStart(range);
  std::vector<float> values(static_cast<std::size_t>(range.count));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t bits = littleEndian32(p + 4 * i);
    // memcpy carries the bits into the float unchanged, without a pointer cast that would break
    // aliasing rules.
    std::memcpy(&values[i], &bits, sizeof bits);
  }
  return values;
}

std::vector<std::uint32_t> BakeBundle::uint32s(const MeshBufferRange& range) const {
  const std::uint8_t* p = meshesBin_.data() + checkedStart(range);
  std::vector<std::uint32_t> values(static_cast<std::size_t>(range.count));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = littleEndian32(p + 4 * i);
  return values;
}

std::vector<float> BakeBundle::positions(const MeshRecord& record) const { return floats(record.position); }

std::optional<std::vector<float>> BakeBundle::normals(const MeshRecord& record) const {
  if (!record.normal) return std::nullopt;
  return floats(*record.normal);
}

std::optional<std::vector<float>> BakeBundle::uvs(const MeshRecord& record) const {
  if (!record.uv) return std::nullopt;
  return floats(*record.uv);
}

std::optional<std::vector<std::uint32_t>> BakeBundle::indices(const MeshRecord& record) const {
  if (!record.index) return std::nullopt;
  return uint32s(*record.index);
}

}  // namespace quorlin::renderkit
