// The bundle decoder and the scene build on arbitrary documents. The input is split at its first
// four NUL bytes into manifest.json, meshes.json, animation.json, photometry.json and meshes.bin,
// which are stored in an archive and decoded; a bundle that decodes is built into a scene and
// posed at a few frames. Nothing may crash or read out of bounds; every failure is a KitError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LumtaraRenderKit/KitError.h"
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/scene/BundleSceneBuilder.h"
#include "LumtaraRenderKit/scene/SceneReplay.h"
#include "renderkit/fixtures/ZipWriter.h"

using namespace quorlin::renderkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const names[] = {"manifest.json", "meshes.json", "animation.json", "photometry.json",
                                      "meshes.bin"};
  std::vector<testing::TestZipEntry> entries;
  std::size_t start = 0;
  for (std::size_t part = 0; part < 5; ++part) {
    std::size_t end = start;
    while (part < 4 && end < size && data[end] != 0) ++end;
    if (part == 4) end = size;
    entries.push_back({.name = names[part], .data = Bytes(data + std::min(start, size), data + std::min(end, size))});
    start = end + 1;
  }
  try {
    const BakeBundle bundle = BakeBundleDecoder::decode(testing::writeZip(entries));
    const BuiltScene scene = BundleSceneBuilder::build(bundle);
    const SceneReplay replay(scene, bundle.animation());
    for (std::int64_t frame : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{3}, INT64_MAX}) replay.pose(frame);
  } catch (const KitError&) {
  }
  return 0;
}
