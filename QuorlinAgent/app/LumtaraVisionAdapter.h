#pragma once

#include <memory>

#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/lumtara/LumtaraVisionProviders.h"

namespace quorlin::app {

// The previsualisation tools' view of the process's local AI registry: its vision task only.
// Holds the registry; any thread, several calls at once.
class LumtaraVisionAdapter : public lumtara::LumtaraVisionProviders {
 public:
  explicit LumtaraVisionAdapter(std::shared_ptr<localai::LocalAIProviders> registry);

  void refreshIfStale(platform::Date now) override;
  bool hasVisionProvider() override;
  std::string visionUnavailableReason() override;
  // runAndLog of a vision call; an AIError passes through unchanged.
  Answer runVision(const std::string& prompt, const std::string& imageBytes, const std::string& mimeType,
                   std::int64_t maxTokens) override;

 private:
  std::shared_ptr<localai::LocalAIProviders> registry_;
};

}  // namespace quorlin::app
