#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorlin::renderkit {

// One frame of 32-bit pixels, bytes blue, green, red, alpha within a pixel; rows may be padded
// (bytesPerRow is at least 4 × width). Handed out by a PixelBufferFactory's pool, to which it
// returns when its last holder lets go.
class PixelBuffer {
 public:
  PixelBuffer(std::int64_t width, std::int64_t height, std::size_t bytesPerRow, std::unique_ptr<std::uint8_t[]> bytes)
      : width_(width), height_(height), bytesPerRow_(bytesPerRow), bytes_(std::move(bytes)) {}

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  // Null when the buffer has no memory behind it.
  std::uint8_t* baseAddress() { return bytes_.get(); }
  const std::uint8_t* baseAddress() const { return bytes_.get(); }

 private:
  std::int64_t width_;
  std::int64_t height_;
  std::size_t bytesPerRow_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

}  // namespace quorlin::renderkit
