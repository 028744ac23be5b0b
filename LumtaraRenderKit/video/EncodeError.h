#pragma once

#include <cstdint>
#include <string>

#include "LumtaraRenderKit/KitError.h"

namespace quorlin::renderkit {

// The video writer's errors. The status codes of the pixel-buffer cases are those of the buffer
// pool: -6660 a buffer without memory behind it, -6661 a size the pool refuses, -6662 an
// allocation that failed.
class EncodeError : public KitError {
 public:
  enum class Case {
    pixelBufferPoolCreateFailed,
    pixelBufferCreateFailed,
    writerSetupFailed,
    appendFailed,
    writerFailed,
    unsafeOutputFolderPath,
  };

  static EncodeError pixelBufferPoolCreateFailed(std::int32_t status);
  static EncodeError pixelBufferCreateFailed(std::int32_t status);
  static EncodeError writerSetupFailed(std::string detail);
  static EncodeError appendFailed(std::int64_t frameIndex, std::string underlying);
  static EncodeError writerFailed(std::string detail);
  static EncodeError unsafeOutputFolderPath(std::string path);

  Case errorCase() const { return case_; }
  std::int32_t status() const { return status_; }
  std::int64_t frameIndex() const { return frameIndex_; }
  // The detail, the underlying account or the refused path of the cases that carry one.
  const std::string& text() const { return text_; }

  bool operator==(const EncodeError& other) const {
    return case_ == other.case_ && status_ == other.status_ && frameIndex_ == other.frameIndex_ && text_ == other.text_;
  }

 private:
  EncodeError(Case errorCase, std::string description) : KitError(std::move(description)), case_(errorCase) {}

  Case case_;
  std::int32_t status_ = 0;
  std::int64_t frameIndex_ = 0;
  std::string text_;
};

}  // namespace quorlin::renderkit
