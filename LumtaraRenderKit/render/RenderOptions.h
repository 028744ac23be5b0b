#pragma once

#include <filesystem>

namespace quorlin::renderkit {

// What a caller asks of one render.
struct RenderOptions {
  // Asks for ray-traced output; the working renderer writes solid frames and ignores it.
  bool rayTracing = false;
  // The folder under which the renderer writes its movie (the manifest's folder path goes below).
  std::filesystem::path outputBaseDirectory;

  bool operator==(const RenderOptions&) const = default;
};

}  // namespace quorlin::renderkit
