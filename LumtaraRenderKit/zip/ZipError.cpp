/*
 * Builds each ZipError case through a named factory. The factory writes the readable description
 * handed to KitError, passing any caller-supplied name or detail through boundedText. The
 * unchanged string is kept in text_ for text() and for comparison.
 */
#include "LumtaraRenderKit/zip/ZipError.h"

#include "LumtaraRenderKit/BoundedText.h"

namespace quorlin::renderkit {

// Only the factories call this; method is non-zero only for unsupportedCompressionMethod.
ZipError::ZipError(Case errorCase, std::string text, std::uint16_t method, std::string description)
    : KitError(std::move(description)), case_(errorCase), text_(std::move(text)), method_(method) {}

ZipError ZipError::truncated(std::string detail) {
  std::string description = "[zip] truncated archive: " + boundedText(detail);
  // The description is built from detail before detail is moved into the error.
  return ZipError(Case::truncated, std::move(detail), 0, std::move(description));
}

ZipError ZipError::entryNotFound(std::string name) {
  std::string description = "[zip] entry not found: " + boundedText(name);
  return ZipError(Case::entryNotFound, std::move(name), 0, std::move(description));
}

ZipError ZipError::unsupportedCompressionMethod(std::uint16_t method, std::string entry) {
  std::string description = "[zip] unsupported compression method " + std::to_string(method) + " for entry " +
                            boundedText(entry) + " (STORE + DEFLATE only)";
  return ZipError(Case::unsupportedCompressionMethod, std::move(entry), method, std::move(description));
}

ZipError ZipError::inflateFailed(std::string entry) {
  std::string description = "[zip] DEFLATE inflate failed for entry " + boundedText(entry);
  return ZipError(Case::inflateFailed, std::move(entry), 0, std::move(description));
}

// These two cases carry no text and method 0, so any two errors of the same case compare equal.
ZipError ZipError::notAZipArchive() {
  return ZipError(Case::notAZipArchive, {}, 0, "[zip] not a ZIP archive (no end-of-central-directory)");
}

ZipError ZipError::zip64Unsupported() {
  return ZipError(Case::zip64Unsupported, {}, 0, "[zip] ZIP64 archives are not supported by the bake bundle contract");
}

}  // namespace quorlin::renderkit
