/*
 * Builds each BakeBundleError case through a named factory, which writes the tagged description
 * and stores the case's payload fields. Bundle values such as the version and the entry name are
 * bounded in the description by boundedText, while text_ keeps them whole. Fields a case does not
 * use stay empty or 0, so == compares them as equal.
 */
#include "LumtaraRenderKit/bundle/BakeBundleError.h"

#include "LumtaraRenderKit/BoundedText.h"
#include "LumtaraRenderKit/bundle/BakeBundleManifest.h"

namespace quorlin::renderkit {

// The constructor is private, so only the factories below make errors and each case is paired with
// its own description.
BakeBundleError::BakeBundleError(Case errorCase, std::string description)
    : KitError(std::move(description)), case_(errorCase) {}

BakeBundleError BakeBundleError::unsupportedVersion(std::string version) {
  BakeBundleError error(Case::unsupportedVersion, "[bakeBundle] unsupported bundle version " + boundedText(version) +
                                                      " (expected " + std::to_string(bakeBundleVersion) + ")");
  // The move comes after the description is built, because that step still reads version. The
  // field keeps the value unbounded.
  error.text_ = std::move(version);
  return error;
}

BakeBundleError BakeBundleError::invalidNumberField(std::string key) {
  BakeBundleError error(Case::invalidNumberField, "[bakeBundle] manifest." + key + " must be a positive number");
  error.text_ = std::move(key);
  return error;
}

BakeBundleError BakeBundleError::invalidStringField(std::string key) {
  BakeBundleError error(Case::invalidStringField, "[bakeBundle] manifest." + key + " must be a string");
  error.text_ = std::move(key);
  return error;
}

BakeBundleError BakeBundleError::missingEntry(std::string name) {
  BakeBundleError error(Case::missingEntry, "[bakeBundle] bundle entry missing: " + boundedText(name));
  error.text_ = std::move(name);
  return error;
}

BakeBundleError BakeBundleError::misalignedRange(std::int64_t byteOffset) {
  BakeBundleError error(Case::misalignedRange, "[bakeBundle] meshes.bin range byteOffset " +
                                                   std::to_string(byteOffset) + " is not 4-byte aligned");
  error.byteOffset_ = byteOffset;
  return error;
}

BakeBundleError BakeBundleError::rangeOutOfBounds(std::int64_t byteOffset, std::int64_t count, std::int64_t binSize) {
  // With offset 8, count 3 and bin size 16, the text reads "[bakeBundle] meshes.bin range [8,
  // +3·4) exceeds bin size 16".
  BakeBundleError error(Case::rangeOutOfBounds, "[bakeBundle] meshes.bin range [" + std::to_string(byteOffset) + ", +" +
                                                    std::to_string(count) + "\u00B74) exceeds bin size " +
                                                    std::to_string(binSize));
  error.byteOffset_ = byteOffset;
  error.count_ = count;
  error.binSize_ = binSize;
  return error;
}

// These cases carry no payload, so any two errors of the same case compare equal.
BakeBundleError BakeBundleError::manifestNotAnObject() {
  return BakeBundleError(Case::manifestNotAnObject, "[bakeBundle] manifest is not an object");
}

BakeBundleError BakeBundleError::malformedSlates() {
  return BakeBundleError(Case::malformedSlates, "[bakeBundle] manifest.slates is malformed");
}

BakeBundleError BakeBundleError::malformedBurnIn() {
  return BakeBundleError(Case::malformedBurnIn, "[bakeBundle] manifest.burnIn is malformed");
}

}  // namespace quorlin::renderkit
