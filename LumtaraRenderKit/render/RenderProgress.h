#pragma once

#include <cstdint>

namespace quorlin::renderkit {

// One progress report of a render: frameIndex (from 0) has been written out of frameCount.
// Renderers make the reports; consumers only read them.
struct RenderProgress {
  std::int64_t frameIndex = 0;
  std::int64_t frameCount = 0;

  // 1.0 when frameCount is below 1, else (frameIndex + 1) / frameCount in floating point, so the
  // report of the last frame gives 1.0.
  double fraction() const {
    if (frameCount < 1) return 1.0;
    return (static_cast<double>(frameIndex) + 1.0) / static_cast<double>(frameCount);
  }

  bool operator==(const RenderProgress&) const = default;
};

}  // namespace quorlin::renderkit
