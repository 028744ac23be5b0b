/*
 * Builds the two RenderError cases; each passes its case, the detail text and a
 * "[render]"-prefixed description to the private constructor.
 */
#include "LumtaraRenderKit/render/RenderError.h"

namespace quorlin::renderkit {

RenderError::RenderError(Case errorCase, std::string detail, std::string description)
    : KitError(std::move(description)), case_(errorCase), detail_(std::move(detail)) {}

RenderError RenderError::meshBuildFailed(std::string detail) {
  // The description is built first because detail is moved into the error on the next line.
  std::string description = "[render] mesh build failed: " + detail;
  return RenderError(Case::meshBuildFailed, std::move(detail), std::move(description));
}

RenderError RenderError::metalRendererNotImplemented() {
  return RenderError(Case::metalRendererNotImplemented, {},
                     "[render] MetalShotRenderer is the RISKGATE escape hatch and is not implemented yet");
}

}  // namespace quorlin::renderkit
