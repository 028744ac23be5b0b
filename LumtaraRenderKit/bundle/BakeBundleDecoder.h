#pragma once

#include <filesystem>

#include "LumtaraRenderKit/Bytes.h"
#include "LumtaraRenderKit/bundle/BakeBundle.h"
#include "LumtaraRenderKit/bundle/BakeBundleManifest.h"

namespace quorlin::renderkit {

class ZipArchive;

// The kit's way in: a bake bundle, as a file, as bytes or as an opened archive, becomes a
// BakeBundle. Stateless; any thread may call it. Every call returns only when the whole bundle is
// in memory, or throws at the first failure and returns nothing partial:
//  - FileError when the file cannot be read;
//  - ZipError from opening the archive or extracting an entry (but a missing one);
//  - BakeBundleError::missingEntry naming a required entry or "textures/<file>" that is absent,
//    and the manifest's checks (parseManifest);
//  - DecodingError for a document that is not JSON, is nested past json_fields::kDeepestNesting
//    or is not of its type's shape.
// Entries are read in this order: manifest.json, meshes.json, animation.json, photometry.json,
// meshes.bin, then the mesh table's textures in ascending key order. Nothing is compared across
// documents; the mesh ranges are checked when they are read.
namespace BakeBundleDecoder {

BakeBundle decode(const std::filesystem::path& file);
BakeBundle decode(Bytes zipData);
BakeBundle decode(const ZipArchive& zip);

// Checks the manifest's bytes in this order, the first failure deciding: JSON at all, nested no
// deeper than json_fields::kDeepestNesting (syntax DecodingError), an object
// (manifestNotAnObject), "version" a number whose integer part is 1 (unsupportedVersion, quoting
// the value bounded in length and depth), "fps", "width", "height", "frameCount" finite numbers above 0
// (invalidNumberField), "outputFolderPath" and "createdAtIso" strings (invalidStringField),
// "slates" an object of four strings (malformedSlates), "burnIn" an object (malformedBurnIn); then
// the typed decoding, whose DecodingError passes unchanged.
BakeBundleManifest parseManifest(const Bytes& bytes);

}  // namespace BakeBundleDecoder

}  // namespace quorlin::renderkit
