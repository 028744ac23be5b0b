#pragma once

#include <cstdint>
#include <string>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::lumtara {

// What the diagram ingest needs of the local AI provider registry: its vision task only. The
// bring-up hands the tools an adapter over the process's registry; tests hand a fake. Calls
// come from tool handlers on worker threads, several at once.
class LumtaraVisionProviders {
 public:
  struct Answer {
    std::string text;
    std::string modelUsed;
    std::string providerID;
  };

  virtual ~LumtaraVisionProviders() = default;

  // Probes the providers again when the registry's snapshot is stale. Never throws.
  virtual void refreshIfStale(platform::Date now) = 0;
  // Whether some provider would serve the vision task now.
  virtual bool hasVisionProvider() = 0;
  // The sentence the user reads when none does.
  virtual std::string visionUnavailableReason() = 0;
  // Chooses a provider again, runs one vision request and records it in the call log. Throws
  // the registry's or the provider's error; its what() is the error's textual form.
  virtual Answer runVision(const std::string& prompt, const std::string& imageBytes, const std::string& mimeType,
                           std::int64_t maxTokens) = 0;
};

}  // namespace quorlin::lumtara
