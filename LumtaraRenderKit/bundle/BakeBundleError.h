#pragma once

#include <cstdint>
#include <string>

#include "LumtaraRenderKit/KitError.h"

namespace quorlin::renderkit {

// The bundle layer's errors: the manifest's checks, a missing entry, and a mesh-buffer range that
// cannot be read.
class BakeBundleError : public KitError {
 public:
  enum class Case {
    unsupportedVersion,
    invalidNumberField,
    invalidStringField,
    missingEntry,
    misalignedRange,
    rangeOutOfBounds,
    manifestNotAnObject,
    malformedSlates,
    malformedBurnIn,
  };

  static BakeBundleError unsupportedVersion(std::string version);
  static BakeBundleError invalidNumberField(std::string key);
  static BakeBundleError invalidStringField(std::string key);
  static BakeBundleError missingEntry(std::string name);
  static BakeBundleError misalignedRange(std::int64_t byteOffset);
  static BakeBundleError rangeOutOfBounds(std::int64_t byteOffset, std::int64_t count, std::int64_t binSize);
  static BakeBundleError manifestNotAnObject();
  static BakeBundleError malformedSlates();
  static BakeBundleError malformedBurnIn();

  Case errorCase() const { return case_; }
  // The version text, manifest key or entry name of the cases that carry one.
  const std::string& text() const { return text_; }
  std::int64_t byteOffset() const { return byteOffset_; }
  std::int64_t count() const { return count_; }
  std::int64_t binSize() const { return binSize_; }

  bool operator==(const BakeBundleError& other) const {
    return case_ == other.case_ && text_ == other.text_ && byteOffset_ == other.byteOffset_ && count_ == other.count_ &&
           binSize_ == other.binSize_;
  }

 private:
  BakeBundleError(Case errorCase, std::string description);

  Case case_;
  std::string text_;
  std::int64_t byteOffset_ = 0;
  std::int64_t count_ = 0;
  std::int64_t binSize_ = 0;
};

}  // namespace quorlin::renderkit
