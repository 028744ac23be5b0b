#pragma once

#include <cstdint>
#include <memory>

#include "LumtaraRenderKit/video/PixelBuffer.h"

namespace quorlin::renderkit {

// Hands out BGRA pixel buffers of one size from a pool of its own, and fills one with a solid
// colour. Copies share the pool, which lives as long as its last holder (a buffer holds it too).
// Used from one thread at a time.
class PixelBufferFactory {
 public:
  // The sides the movies support: x265 codes nothing smaller than one 16-pixel unit, and 8192
  // keeps one frame below 256 MiB.
  static constexpr std::int64_t kSmallestSide = 16;
  static constexpr std::int64_t kLargestSide = 8192;

  // Throws EncodeError::pixelBufferPoolCreateFailed(-6661) for a side outside 16…8192.
  PixelBufferFactory(std::int64_t width, std::int64_t height);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }

  // A buffer of the pool with undefined contents. Throws EncodeError::pixelBufferCreateFailed
  // (-6662) when memory runs out.
  std::shared_ptr<PixelBuffer> makeBuffer();

  // A buffer whose every pixel is the colour, fully opaque. A component c becomes the byte
  // trunc(c × 255) held to 0…255, not-a-number giving 255: 0.07 gives 17, 0.5 gives 127.
  // Throws as makeBuffer does, and pixelBufferCreateFailed(-6660) for a buffer without memory.
  std::shared_ptr<PixelBuffer> makeSolidBuffer(double red, double green, double blue);

  // The byte of one colour component, as makeSolidBuffer computes it.
  static std::uint8_t componentByte(double component);

 private:
  class Pool;

  std::int64_t width_;
  std::int64_t height_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorlin::renderkit
