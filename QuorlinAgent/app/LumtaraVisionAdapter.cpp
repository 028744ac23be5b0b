/*
 * Hands each vision question of the previsualisation tools to the shared local AI registry, asking
 * about the vision task only and repacking the registry's run result into the adapter's Answer; it
 * keeps no state but the registry pointer.
 */
#include "QuorlinAgent/app/LumtaraVisionAdapter.h"

#include <utility>

namespace quorlin::app {

LumtaraVisionAdapter::LumtaraVisionAdapter(std::shared_ptr<localai::LocalAIProviders> registry)
    : registry_(std::move(registry)) {}

void LumtaraVisionAdapter::refreshIfStale(platform::Date now) { registry_->refreshIfStale(now); }

bool LumtaraVisionAdapter::hasVisionProvider() { return registry_->provider(localai::AITask::vision) != nullptr; }

std::string LumtaraVisionAdapter::visionUnavailableReason() {
  return registry_->unavailableReason(localai::AITask::vision);
}

LumtaraVisionAdapter::Answer LumtaraVisionAdapter::runVision(const std::string& prompt, const std::string& imageBytes,
                                                             const std::string& mimeType, std::int64_t maxTokens) {
  // The result's text, model and provider ID are moved into Answer; an exception from runAndLog
  // reaches the caller.
  auto result = registry_->runAndLog(localai::AICall::vision(prompt, imageBytes, mimeType, maxTokens));
  return Answer{std::move(result.text), std::move(result.modelUsed), std::move(result.providerID)};
}

}  // namespace quorlin::app
