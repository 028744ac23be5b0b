/*
 * Turns a bundle file, a byte buffer or an opened archive into a BakeBundle; the first two
 * overloads funnel into the archive form. Each required entry is read, and a missing one becomes
 * missingEntry. Each JSON document is parsed and handed to its type's fromJSON. The manifest alone
 * first passes structural checks, so its faults become BakeBundleError cases before typed decoding
 * runs. Textures are then fetched under the file names the mesh table lists.
 */
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "LumtaraRenderKit/BoundedText.h"
#include "LumtaraRenderKit/FileError.h"
#include "LumtaraRenderKit/bundle/BakeBundleError.h"
#include "LumtaraRenderKit/bundle/JSONFields.h"
#include "LumtaraRenderKit/zip/ZipArchive.h"
#include "LumtaraRenderKit/zip/ZipError.h"

namespace quorlin::renderkit {

using nlohmann::json;

namespace {

Bytes readWholeFile(const std::filesystem::path& file) {
  // O_CLOEXEC keeps the descriptor from passing into a child process started while the file is
  // being read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("could not read", file, errno);
  // The guard closes the descriptor on every exit, including each throw below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw FileError("could not read", file, errno);
  Bytes bytes;
  // st_size gives a usable length only for a regular file; for anything else the buffer simply
  // grows as it reads.
  bytes.reserve(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0);
  std::uint8_t chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("could not read", file, errno);
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

Bytes readEntry(const ZipArchive& zip, const std::string& name) {
  try {
    return zip.data(name);
  } catch (const ZipError& error) {
    // Only entryNotFound is translated; every other ZipError is rethrown as it was.
    if (error.errorCase() == ZipError::Case::entryNotFound) throw BakeBundleError::missingEntry(name);
    throw;
  }
}

// A number's decimal form as a text reader of JSON would print it: whole values without a point.
std::string numberText(const json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  const double d = value.get<double>();
  // Whole doubles below 1e15 in magnitude print without a point, so 1.0 prints as "1", and the
  // bound keeps the cast inside int64. Values like 2.5 or 1e20 fall through to dump.
  if (std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d));
  return value.dump();
}

// The version as the refusal quotes it, bounded like every value a description quotes.
std::string versionText(const json& manifest) {
  const auto found = manifest.find("version");
  // "undefined" and "null" let the refusal tell an absent key from a null one.
  if (found == manifest.end()) return "undefined";
  if (found->is_null()) return "null";
  if (found->is_string()) return boundedText(found->get_ref<const std::string&>());
  if (found->is_number()) return numberText(*found);
  return json_fields::valueText(*found);
}

bool isPositiveNumber(const json& manifest, const char* key) {
  const auto found = manifest.find(key);
  if (found == manifest.end() || !found->is_number()) return false;
  const double d = found->get<double>();
  // isfinite rejects NaN and infinity, so they are refused along with zero and negatives.
  return std::isfinite(d) && d > 0;
}

bool isString(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string();
}

void checkManifest(const json& manifest) {
  if (!manifest.is_object()) throw BakeBundleError::manifestNotAnObject();
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_number() ||
      std::trunc(version->get<double>()) != static_cast<double>(bakeBundleVersion)) {
    throw BakeBundleError::unsupportedVersion(versionText(manifest));
  }
  // The keys are tested in this order, so a manifest lacking both fps and width reports fps.
  for (const char* key : {"fps", "width", "height", "frameCount"}) {
    if (!isPositiveNumber(manifest, key)) throw BakeBundleError::invalidNumberField(key);
  }
  for (const char* key : {"outputFolderPath", "createdAtIso"}) {
    if (!isString(manifest, key)) throw BakeBundleError::invalidStringField(key);
  }
  const auto slates = manifest.find("slates");
  if (slates == manifest.end() || !slates->is_object() || !isString(*slates, "project") ||
      !isString(*slates, "scene") || !isString(*slates, "setup") || !isString(*slates, "shot")) {
    throw BakeBundleError::malformedSlates();
  }
  const auto burnIn = manifest.find("burnIn");
  if (burnIn == manifest.end() || !burnIn->is_object()) throw BakeBundleError::malformedBurnIn();
}

}  // namespace

namespace BakeBundleDecoder {

BakeBundleManifest parseManifest(const Bytes& bytes) {
  const json manifest = json_fields::parse(bytes, BakeBundleFiles::manifest);
  checkManifest(manifest);
  return BakeBundleManifest::fromJSON(manifest);
}

BakeBundle decode(const std::filesystem::path& file) { return decode(readWholeFile(file)); }

BakeBundle decode(Bytes zipData) { return decode(ZipArchive(std::move(zipData))); }

BakeBundle decode(const ZipArchive& zip) {
  // The manifest is read and checked first, so a bundle with a bad manifest fails before any other
  // entry is extracted.
  BakeBundleManifest manifest = parseManifest(readEntry(zip, BakeBundleFiles::manifest));
  MeshTableDoc meshTable = MeshTableDoc::fromJSON(
      json_fields::parse(readEntry(zip, BakeBundleFiles::meshesTable), BakeBundleFiles::meshesTable));
  BakeAnimationDoc animation = BakeAnimationDoc::fromJSON(
      json_fields::parse(readEntry(zip, BakeBundleFiles::animation), BakeBundleFiles::animation));
  PhotometryDoc photometry = PhotometryDoc::fromJSON(
      json_fields::parse(readEntry(zip, BakeBundleFiles::photometry), BakeBundleFiles::photometry));
  Bytes meshesBin = readEntry(zip, BakeBundleFiles::meshesBin);
  std::map<std::string, Bytes> textures;
  // The map is walked in ascending key order, which fixes the texture read order. Each texture
  // file is looked up under texturesDir.
  for (const auto& [key, fileName] : meshTable.textures) {
    textures[key] = readEntry(zip, std::string(BakeBundleFiles::texturesDir) + "/" + fileName);
  }
  return BakeBundle(std::move(manifest), std::move(meshTable), std::move(animation), std::move(photometry),
                    std::move(meshesBin), std::move(textures));
}

}  // namespace BakeBundleDecoder

}  // namespace quorlin::renderkit
