#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "LumtaraRenderKit/render/RenderOptions.h"
#include "LumtaraRenderKit/render/RenderProgress.h"

namespace quorlin::renderkit {

class BakeBundle;

// Turns one decoded bake bundle into one movie file.
class ShotRenderer {
 public:
  // Called while a render runs, from the rendering thread or any other: it must be safe to call
  // concurrently with anything else. How often a renderer calls it, if at all, is the renderer's.
  using ProgressFunction = std::function<void(const RenderProgress&)>;

  virtual ~ShotRenderer() = default;

  // Blocks the calling thread until the movie is written and returns the path of the movie file.
  // Throws a KitError on failure (the renderer's own RenderError, the bundle's, the encoder's),
  // RenderCancelled once stop is requested on stopToken, and std::bad_alloc when memory runs out;
  // there is no result value for failure. Any thread may call it; a renderer keeps no state
  // between calls unless it says so.
  virtual std::filesystem::path render(const BakeBundle& bundle, const RenderOptions& options,
                                       const ProgressFunction& onProgress, std::stop_token stopToken) = 0;
};

}  // namespace quorlin::renderkit
