/*
 * Builds each EncodeError case through a named constructor that composes the "[encode]"
 * description handed to KitError and then stores the raw parts (status, frame index or bare text)
 * in the fields that the accessors and operator== read. Fields a case does not set stay 0 or
 * empty, so two errors of one case compare only by the parts that case carries.
 */
#include "LumtaraRenderKit/video/EncodeError.h"

#include "LumtaraRenderKit/BoundedText.h"

namespace quorlin::renderkit {

EncodeError EncodeError::pixelBufferPoolCreateFailed(std::int32_t status) {
  EncodeError error(Case::pixelBufferPoolCreateFailed,
                    "[encode] CVPixelBufferPool create failed (" + std::to_string(status) + ")");
  error.status_ = status;
  return error;
}

EncodeError EncodeError::pixelBufferCreateFailed(std::int32_t status) {
  EncodeError error(Case::pixelBufferCreateFailed,
                    "[encode] CVPixelBuffer create failed (" + std::to_string(status) + ")");
  error.status_ = status;
  return error;
}

EncodeError EncodeError::writerSetupFailed(std::string detail) {
  EncodeError error(Case::writerSetupFailed, "[encode] AVAssetWriter setup failed: " + detail);
  error.text_ = std::move(detail);
  return error;
}

EncodeError EncodeError::appendFailed(std::int64_t frameIndex, std::string underlying) {
  EncodeError error(Case::appendFailed,
                    "[encode] append failed at frame " + std::to_string(frameIndex) + ": " + underlying);
  error.frameIndex_ = frameIndex;
  error.text_ = std::move(underlying);
  return error;
}

EncodeError EncodeError::writerFailed(std::string detail) {
  EncodeError error(Case::writerFailed, "[encode] AVAssetWriter failed: " + detail);
  error.text_ = std::move(detail);
  return error;
}

EncodeError EncodeError::unsafeOutputFolderPath(std::string path) {
  EncodeError error(Case::unsafeOutputFolderPath,
                    "[encode] manifest outputFolderPath escapes the render root: " + boundedText(path));
  error.text_ = std::move(path);
  return error;
}

}  // namespace quorlin::renderkit
