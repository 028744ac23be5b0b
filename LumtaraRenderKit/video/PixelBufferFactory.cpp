/*
 * Keeps one pool of same-size BGRA buffers per factory and recycles them through shared_ptr
 * deleters. take reuses a free buffer or allocates a new one, and the returned pointer's deleter
 * gives the buffer back if the pool still exists, or frees it otherwise. The factory checks the
 * sides once, and makeSolidBuffer fills a pooled buffer with one opaque colour. The pool's mutex
 * guards its free list, so buffers released on other threads do not race take.
 */
#include "LumtaraRenderKit/video/PixelBufferFactory.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "LumtaraRenderKit/video/EncodeError.h"

namespace quorlin::renderkit {
namespace {

constexpr std::int32_t kGenericErrorStatus = -6660;
constexpr std::int32_t kInvalidArgumentStatus = -6661;
constexpr std::int32_t kAllocationFailedStatus = -6662;
// Rows start on 64-byte boundaries, as the converters' vector code likes them.
constexpr std::size_t kRowAlignment = 64;

}  // namespace

// The free buffers of one size. A buffer given out returns here when its last holder lets go.
class PixelBufferFactory::Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::int64_t width, std::int64_t height)
      : width_(width),
        height_(height),
        bytesPerRow_((static_cast<std::size_t>(width) * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment) {}

  std::shared_ptr<PixelBuffer> take() {
    std::unique_ptr<PixelBuffer> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    // Only the free list is locked; a new buffer is allocated outside the lock.
    if (!buffer) {
      // nothrow turns an allocation failure into the EncodeError with the allocation status rather
      // than std::bad_alloc.
      std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow)
                                                std::uint8_t[bytesPerRow_ * static_cast<std::size_t>(height_)]);
      if (!bytes) throw EncodeError::pixelBufferCreateFailed(kAllocationFailedStatus);
      buffer = std::make_unique<PixelBuffer>(width_, height_, bytesPerRow_, std::move(bytes));
    }
    // The pointer is weak, so outstanding buffers do not keep the pool alive. weak_from_this needs
    // the pool owned by a shared_ptr, which make_shared in the factory constructor provides.
    std::weak_ptr<Pool> pool = weak_from_this();
    return std::shared_ptr<PixelBuffer>(buffer.release(), [pool](PixelBuffer* returned) {
      std::unique_ptr<PixelBuffer> owned(returned);
      // When the pool is gone, owned frees the buffer as it leaves scope.
      if (auto alive = pool.lock()) alive->giveBack(std::move(owned));
    });
  }

 private:
  void giveBack(std::unique_ptr<PixelBuffer> buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

  std::int64_t width_;
  std::int64_t height_;
  std::size_t bytesPerRow_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

PixelBufferFactory::PixelBufferFactory(std::int64_t width, std::int64_t height) : width_(width), height_(height) {
  if (width < kSmallestSide || width > kLargestSide || height < kSmallestSide || height > kLargestSide) {
    throw EncodeError::pixelBufferPoolCreateFailed(kInvalidArgumentStatus);
  }
  pool_ = std::make_shared<Pool>(width, height);
}

std::shared_ptr<PixelBuffer> PixelBufferFactory::makeBuffer() { return pool_->take(); }

std::uint8_t PixelBufferFactory::componentByte(double component) {
  // 1.2 gives 306, held to 255; -0.1 gives 0; 0.999 gives 254.745, truncated to 254.
  const double v = component * 255;
  if (std::isnan(v)) return 255;
  if (v >= 255) return 255;
  if (v < 0) return 0;
  return static_cast<std::uint8_t>(v);  // truncated toward zero
}

std::shared_ptr<PixelBuffer> PixelBufferFactory::makeSolidBuffer(double red, double green, double blue) {
  std::shared_ptr<PixelBuffer> buffer = makeBuffer();
  std::uint8_t* base = buffer->baseAddress();
  if (!base) throw EncodeError::pixelBufferCreateFailed(kGenericErrorStatus);
  const std::uint8_t pixel[4] = {componentByte(blue), componentByte(green), componentByte(red), 255};
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
  std::uint8_t* firstRow = base;
  // The first row is filled once and copied to the others; padding bytes past 4 × width keep
  // whatever they held.
  for (std::size_t x = 0; x < rowBytes; x += 4) std::memcpy(firstRow + x, pixel, 4);
  for (std::int64_t y = 1; y < height_; ++y) {
    std::memcpy(base + static_cast<std::size_t>(y) * buffer->bytesPerRow(), firstRow, rowBytes);
  }
  return buffer;
}

}  // namespace quorlin::renderkit
