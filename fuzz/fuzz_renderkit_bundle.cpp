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

using namespace quorlin::renderkit;

namespace {

void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A stored archive of the entries, as simple as the reader allows.
Bytes storedArchive(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes out, directory;
  for (const auto& [name, bytes] : entries) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    for (int i = 0; i < 22; ++i) out.push_back(0);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    put32(directory, 0x02014b50);
    for (int i = 0; i < 16; ++i) directory.push_back(0);
    put32(directory, static_cast<std::uint32_t>(bytes.size()));
    put32(directory, static_cast<std::uint32_t>(bytes.size()));
    put16(directory, static_cast<std::uint32_t>(name.size()));
    for (int i = 0; i < 12; ++i) directory.push_back(0);
    put32(directory, offset);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  const std::uint32_t directoryOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directoryOffset);
  put16(out, 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const names[] = {"manifest.json", "meshes.json", "animation.json", "photometry.json", "meshes.bin"};
  std::vector<std::pair<std::string, Bytes>> entries;
  std::size_t start = 0;
  for (std::size_t part = 0; part < 5; ++part) {
    std::size_t end = start;
    while (part < 4 && end < size && data[end] != 0) ++end;
    if (part == 4) end = size;
    entries.emplace_back(names[part], Bytes(data + std::min(start, size), data + std::min(end, size)));
    start = end + 1;
  }
  try {
    const BakeBundle bundle = BakeBundleDecoder::decode(storedArchive(entries));
    const BuiltScene scene = BundleSceneBuilder::build(bundle);
    const SceneReplay replay(scene, bundle.animation());
    for (std::int64_t frame : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{3}, INT64_MAX}) replay.pose(frame);
  } catch (const KitError&) {
  }
  return 0;
}
