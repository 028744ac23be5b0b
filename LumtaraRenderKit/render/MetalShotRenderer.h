#pragma once

#include "LumtaraRenderKit/render/ShotRenderer.h"

namespace quorlin::renderkit {

// A placeholder renderer kept for callers that name it: it refuses every render at once with
// RenderError::metalRendererNotImplemented, reads neither the bundle nor the options, reports no
// progress and creates no file.
class MetalShotRenderer final : public ShotRenderer {
 public:
  std::filesystem::path render(const BakeBundle& bundle, const RenderOptions& options,
                               const ProgressFunction& onProgress, std::stop_token stopToken) override;
};

}  // namespace quorlin::renderkit
