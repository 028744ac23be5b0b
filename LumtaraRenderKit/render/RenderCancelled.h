#pragma once

#include "LumtaraRenderKit/KitError.h"

namespace quorlin::renderkit {

// Thrown by every blocking call of the kit that takes a std::stop_token once a stop was requested
// on that token: the renderer between frames, the video writer while it waits for the encoder.
// It carries nothing; all cancellations are equal.
class RenderCancelled : public KitError {
 public:
  RenderCancelled() : KitError("[render] render cancelled") {}
  bool operator==(const RenderCancelled&) const { return true; }
};

}  // namespace quorlin::renderkit
