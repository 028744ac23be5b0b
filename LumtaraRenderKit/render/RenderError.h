#pragma once

#include <string>

#include "LumtaraRenderKit/KitError.h"

namespace quorlin::renderkit {

// The renderers' own errors: a mesh record that cannot become a mesh, and the placeholder
// renderer's refusal.
class RenderError : public KitError {
 public:
  enum class Case { meshBuildFailed, metalRendererNotImplemented };

  // detail names the mesh and the cause ("mesh <id>: …").
  static RenderError meshBuildFailed(std::string detail);
  static RenderError metalRendererNotImplemented();

  Case errorCase() const { return case_; }
  // The text carried by meshBuildFailed; empty for the other case.
  const std::string& detail() const { return detail_; }

  bool operator==(const RenderError& other) const { return case_ == other.case_ && detail_ == other.detail_; }

 private:
  RenderError(Case errorCase, std::string detail, std::string description);

  Case case_;
  std::string detail_;
};

}  // namespace quorlin::renderkit
