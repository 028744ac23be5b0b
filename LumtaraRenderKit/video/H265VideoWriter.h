#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "LumtaraRenderKit/video/AssetWriter.h"
#include "LumtaraRenderKit/video/PixelBuffer.h"

namespace quorlin::renderkit {

// Writes a run of frames as one HEVC track in an MPEG-4 file. The time scale is fps × 1000
// rounded half away from zero, and frame i is presented at i × 1000 in it; no frame duration is
// stored. One object per movie, driven by one thread: construct, append frames 0, 1, 2 … each
// call returning before the next, finish once. A movie that is never finished stays on disk as
// far as it was written.
class H265VideoWriter {
 public:
  // Waits between two looks at the encoder's readiness; returns early when stop is requested.
  using Pause = std::function<void(std::stop_token, std::chrono::nanoseconds)>;
  static constexpr std::chrono::nanoseconds kReadinessPoll{2'000'000};

  // The movie's file for a manifest's folder path: the path's folders are created below
  // baseDirectory and the file is named after them joined with " - " ("render" without any),
  // plus "." and fileExtension, so A/B/C under /R gives /R/A/B/C/A - B - C.mp4. Throws
  // EncodeError::unsafeOutputFolderPath for a path that would leave baseDirectory
  // (safeFolderComponents), FileError when a folder cannot be created.
  static std::filesystem::path prepareOutputURL(const std::filesystem::path& baseDirectory,
                                                const std::string& outputFolderPath, const std::string& fileExtension);

  // The folder names of a path, split at "/" with empty pieces dropped and the pieces kept as
  // written. Throws EncodeError::unsafeOutputFolderPath carrying the whole path when it begins
  // with "/" or "~" or holds U+0000, or when a piece is "..", ".", begins with "~" or is only
  // blanks.
  static std::vector<std::string> safeFolderComponents(const std::string& outputFolderPath);

  // The time scale of a movie of these numbers. Throws EncodeError::writerSetupFailed for an fps
  // that is not finite and above 0 ("fps must be positive, got 0.0"), an fps whose rounded time
  // scale falls outside 1…2,147,483,647 ("fps gives no usable time base, got 0.0004"), and a side
  // outside 16…8192 pixels ("frame size 8x8 is not supported").
  static std::int32_t checkedTimescale(std::int64_t width, std::int64_t height, double fps);

  // Checks the numbers as checkedTimescale does, and only then removes whatever is at outputURL
  // and sets the encoder up. Throws EncodeError::writerSetupFailed also for an encoder that cannot
  // be set up or a file that cannot be started.
  H265VideoWriter(std::filesystem::path outputURL, std::int64_t width, std::int64_t height, double fps,
                  const AssetWriterFactory& makeAssetWriter = makeLibavAssetWriter, Pause pause = waitOnStopToken);

  // Waits, looking every 2 ms, until the encoder takes more, then appends the buffer at
  // frameIndex × 1000. Throws RenderCancelled when stop is requested while it waits (the wait has
  // no other bound), EncodeError::appendFailed when frameIndex × 1000 overflows or the encoder
  // refuses the frame.
  void append(const PixelBuffer& pixelBuffer, std::int64_t frameIndex, std::stop_token stopToken);

  // Completes the file. Throws EncodeError::writerFailed when the encoder ends failed; any other
  // end, cancelled included, is normal.
  void finish();

  const std::filesystem::path& outputURL() const { return outputURL_; }
  std::int32_t timescale() const { return timescale_; }

  // The pause used unless another is given: a wait on the stop token.
  static void waitOnStopToken(std::stop_token stopToken, std::chrono::nanoseconds duration);
  // fps as text: the shortest decimal that reads back as the same number, with at least one digit
  // after the point (24.0, 23.976, -1.0), or nan, inf, -inf.
  static std::string fpsText(double fps);

 private:
  std::filesystem::path outputURL_;
  std::int32_t timescale_ = 0;
  Pause pause_;
  std::unique_ptr<AssetWriter> writer_;
};

}  // namespace quorlin::renderkit
