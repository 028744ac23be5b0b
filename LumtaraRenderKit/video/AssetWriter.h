#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumtaraRenderKit/video/PixelBuffer.h"

namespace quorlin::renderkit {

// The encoder layer under H265VideoWriter: one HEVC video track of a fixed size in an MPEG-4
// file, fed BGRA pixel buffers at presentation times of one time scale. The writer drives it
// from one thread: addInput and startWriting once, then appends while it is ready, then
// markAsFinished and finishWriting.
class AssetWriter {
 public:
  enum class Status { unknown, writing, completed, failed, cancelled };

  virtual ~AssetWriter() = default;

  virtual bool canAddInput() = 0;
  virtual void addInput() = 0;
  // False when the file cannot be started; error() then says why.
  virtual bool startWriting() = 0;
  // Presentation times count from source time zero.
  virtual void startSessionAtZero() = 0;
  virtual bool isReadyForMoreMediaData() = 0;
  // True when the frame was taken; false leaves the writer failed, error() saying why.
  virtual bool appendPixelBuffer(const PixelBuffer& buffer, std::int64_t value, std::int32_t timescale) = 0;
  virtual void markAsFinished() = 0;
  // Returns when the file is complete or the writer has failed.
  virtual void finishWriting() = 0;
  virtual Status status() = 0;
  // The writer's last error, when it has one.
  virtual std::optional<std::string> error() = 0;
};

// Makes the layer for one movie: the file, the track's width and height, and its time scale.
// Throws EncodeError::writerSetupFailed when the encoder or the file cannot be set up.
using AssetWriterFactory = std::function<std::unique_ptr<AssetWriter>(
    const std::filesystem::path& outputURL, std::int64_t width, std::int64_t height, std::int32_t timescale)>;

// The layer on libavcodec with libx265, libswscale and libavformat: 4:2:0 for even sizes, 4:4:4
// when a side is odd, so the movie has the exact size; codec tag hvc1; track time scale as given.
// The file is a fragmented MPEG-4 file, a fragment from each key frame (at most 250 frames apart)
// written as it closes, so what the layer holds stays the same however many frames come. Every
// failure of libav or libx265 leaves it failed with libav's account of the failure.
std::unique_ptr<AssetWriter> makeLibavAssetWriter(const std::filesystem::path& outputURL, std::int64_t width,
                                                  std::int64_t height, std::int32_t timescale);

}  // namespace quorlin::renderkit
