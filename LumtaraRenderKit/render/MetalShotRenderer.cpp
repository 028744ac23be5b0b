/*
 * Refuses every render at once by throwing RenderError::metalRendererNotImplemented; the bundle,
 * options, progress callback and stop token go unread.
 */
#include "LumtaraRenderKit/render/MetalShotRenderer.h"

#include "LumtaraRenderKit/render/RenderError.h"

namespace quorlin::renderkit {

std::filesystem::path MetalShotRenderer::render(const BakeBundle&, const RenderOptions&, const ProgressFunction&,
                                                std::stop_token) {
  throw RenderError::metalRendererNotImplemented();
}

}  // namespace quorlin::renderkit
