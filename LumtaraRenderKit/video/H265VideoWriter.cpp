/*
 * Turns a manifest's folder path into a checked movie path, validates the frame size and fps into
 * a track time scale, and drives an AssetWriter through setup, per-frame appends and finish. The
 * constructor checks the numbers before it touches the disk, clears outputURL, then calls
 * canAddInput, addInput, startWriting and startSessionAtZero in that order. append waits on
 * isReadyForMoreMediaData through the injectable Pause before handing the buffer over, and finish
 * calls markAsFinished, then finishWriting, then reads status. Each writer failure surfaces as an
 * EncodeError carrying the writer's error text, or "unknown" when there is none.
 */
#include "LumtaraRenderKit/video/H265VideoWriter.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>

#include "LumtaraRenderKit/Blanks.h"
#include "LumtaraRenderKit/FileError.h"
#include "LumtaraRenderKit/render/RenderCancelled.h"
#include "LumtaraRenderKit/video/EncodeError.h"
#include "LumtaraRenderKit/video/PixelBufferFactory.h"

namespace quorlin::renderkit {
namespace {

// One frame spans this many ticks of a time scale of fps × 1000, so it lasts 1/fps seconds: at 25
// fps the scale is 25000 and frame 3 starts at 3000, which is 0.12 s.
constexpr std::int64_t kTicksPerFrame = 1000;

std::string frameSizeText(std::int64_t width, std::int64_t height) {
  return "frame size " + std::to_string(width) + "x" + std::to_string(height) + " is not supported";
}

// These are the same bounds the pixel-buffer factory checks, so a size accepted here can also get
// buffers.
bool supportedSide(std::int64_t side) {
  return side >= PixelBufferFactory::kSmallestSide && side <= PixelBufferFactory::kLargestSide;
}

}  // namespace

std::string H265VideoWriter::fpsText(double fps) {
  if (std::isnan(fps)) return "nan";
  if (std::isinf(fps)) return fps > 0 ? "inf" : "-inf";
  char text[64];
  const double magnitude = std::fabs(fps);
  // Plain digits from 0.0001 up to 2^53; an exponent beyond.
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
  const auto result =
      std::to_chars(text, text + sizeof text, fps, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string written(text, result.ptr);
  // Shortest fixed output leaves a whole number without a point: 24 is written "24" and becomes
  // "24.0".
  if (plain && written.find('.') == std::string::npos) written += ".0";
  return written;
}

std::vector<std::string> H265VideoWriter::safeFolderComponents(const std::string& path) {
  const auto refuse = [&]() { return EncodeError::unsafeOutputFolderPath(path); };
  if (!path.empty() && (path[0] == '/' || path[0] == '~')) throw refuse();
  if (path.find('\0') != std::string::npos) throw refuse();
  std::vector<std::string> components;
  std::size_t start = 0;
  // The <= lets the last piece, after the final slash or the whole path when there is none, be
  // read too. Empty pieces are skipped, so "A//B/" gives A and B, and an empty path gives no
  // pieces.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& piece : components) {
    if (piece == ".." || piece == "." || piece[0] == '~' || trimBlanks(piece).empty()) throw refuse();
  }
  return components;
}

std::filesystem::path H265VideoWriter::prepareOutputURL(const std::filesystem::path& baseDirectory,
                                                        const std::string& outputFolderPath,
                                                        const std::string& fileExtension) {
  const std::vector<std::string> components = safeFolderComponents(outputFolderPath);
  std::filesystem::path folder = baseDirectory;
  std::string fileName;
  for (const std::string& component : components) {
    folder /= component;
    if (!fileName.empty()) fileName += " - ";
    fileName += component;
  }
  // An empty path gives no components, so the file is baseDirectory/render.<extension>.
  if (fileName.empty()) fileName = "render";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw FileError("could not create the folder", folder, error.value());
  return folder / (fileName + "." + fileExtension);
}

void H265VideoWriter::waitOnStopToken(std::stop_token stopToken, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  // The predicate never holds, so the wait ends only at the timeout or when stop is requested,
  // which this stop_token overload wakes at once.
  wakeUp.wait_for(lock, stopToken, duration, [] { return false; });
}

std::int32_t H265VideoWriter::checkedTimescale(std::int64_t width, std::int64_t height, double fps) {
  // !(fps > 0) also rejects NaN, since every comparison with it is false.
  if (!(fps > 0) || !std::isfinite(fps))
    throw EncodeError::writerSetupFailed("fps must be positive, got " + fpsText(fps));
  // The track's time scale is a signed 32-bit count of ticks per second; below 0.0005 fps it
  // would round to 0 and divide by zero in the muxer.
  const double ticks = std::round(fps * kTicksPerFrame);
  // 23.976 fps gives 23976 ticks; 0.0004 gives 0.4, which rounds to 0 and is refused.
  if (!(ticks >= 1 && ticks <= std::numeric_limits<std::int32_t>::max())) {
    throw EncodeError::writerSetupFailed("fps gives no usable time base, got " + fpsText(fps));
  }
  if (!supportedSide(width) || !supportedSide(height))
    throw EncodeError::writerSetupFailed(frameSizeText(width, height));
  return static_cast<std::int32_t>(ticks);
}

H265VideoWriter::H265VideoWriter(std::filesystem::path outputURL, std::int64_t width, std::int64_t height, double fps,
                                 const AssetWriterFactory& makeAssetWriter, Pause pause)
    : outputURL_(std::move(outputURL)), timescale_(checkedTimescale(width, height, fps)), pause_(std::move(pause)) {
  std::error_code ignored;
  // Runs only once checkedTimescale has passed, since that call sits in the member initializers.
  std::filesystem::remove_all(outputURL_, ignored);

  writer_ = makeAssetWriter(outputURL_, width, height, timescale_);
  if (!writer_->canAddInput()) throw EncodeError::writerSetupFailed("cannot add video input");
  writer_->addInput();
  if (!writer_->startWriting()) throw EncodeError::writerSetupFailed(writer_->error().value_or("startWriting failed"));
  writer_->startSessionAtZero();
}

void H265VideoWriter::append(const PixelBuffer& pixelBuffer, std::int64_t frameIndex, std::stop_token stopToken) {
  std::int64_t value = 0;
  // Checked before any wait, so an unusable index fails at once rather than after waiting for
  // readiness.
  if (__builtin_mul_overflow(frameIndex, kTicksPerFrame, &value)) {
    throw EncodeError::appendFailed(
        frameIndex, "presentation time " + std::to_string(frameIndex) + " × 1000 does not fit in 64 bits");
  }
  while (!writer_->isReadyForMoreMediaData()) {
    if (stopToken.stop_requested()) throw RenderCancelled();
    pause_(stopToken, kReadinessPoll);
    // Stop is checked again after the pause, so a cancel that arrives during it throws without one
    // more readiness look.
    if (stopToken.stop_requested()) throw RenderCancelled();
  }
  if (!writer_->appendPixelBuffer(pixelBuffer, value, timescale_)) {
    throw EncodeError::appendFailed(frameIndex, writer_->error().value_or("unknown"));
  }
}

void H265VideoWriter::finish() {
  writer_->markAsFinished();
  writer_->finishWriting();
  // Read after finishWriting, whose failures are reported only through the writer's status.
  if (writer_->status() == AssetWriter::Status::failed) {
    throw EncodeError::writerFailed(writer_->error().value_or("unknown"));
  }
}

}  // namespace quorlin::renderkit
