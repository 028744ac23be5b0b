// The bundle decoder and the scene build on arbitrary documents. The input is split at its first
// four NUL bytes into manifest.json, meshes.json, animation.json, photometry.json and meshes.bin,
// which are stored in an archive and decoded; a bundle that decodes is built into a scene and
// posed at a few frames. Every input's first part is also tried as a manifest's version nested
// just short of the documents' nesting bound, so its values meet the error texts' quoting at
// depth. Nothing may crash or read out of bounds; every failure is a KitError.
//
// Inputs may be up to 64 KiB unless -max_len says otherwise: a document tens of thousands of
// levels deep is a few dozen kilobytes, and a walk that recursed once per level would need that
// many to exhaust the stack. Deep nesting and long values are in the seed corpus.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "LumtaraRenderKit/KitError.h"
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/bundle/JSONFields.h"
#include "LumtaraRenderKit/scene/BundleSceneBuilder.h"
#include "LumtaraRenderKit/scene/SceneReplay.h"
#include "renderkit/fixtures/ZipWriter.h"

using namespace quorlin::renderkit;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  }
  static std::vector<char*> arguments;
  static char maxLength[] = "-max_len=65536";
  arguments.assign(*argv, *argv + *argc);
  // Flags come before the corpus folders, which libFuzzer reads as every argument not a flag.
  arguments.insert(arguments.begin() + 1, maxLength);
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}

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

  // The manifest object and the version's arrays are levels of their own.
  const std::size_t levels = json_fields::kDeepestNesting - 2;
  const std::string open = "{\"version\":" + std::string(levels, '[');
  const std::string close = std::string(levels, ']') + "}";
  Bytes manifest(open.begin(), open.end());
  manifest.insert(manifest.end(), entries[0].data.begin(), entries[0].data.end());
  manifest.insert(manifest.end(), close.begin(), close.end());
  try {
    BakeBundleDecoder::parseManifest(manifest);
  } catch (const KitError&) {
  }
  return 0;
}
