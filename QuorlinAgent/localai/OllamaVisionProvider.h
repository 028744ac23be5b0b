#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "QuorlinAgent/localai/LocalAIProvider.h"
#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::localai {

// Describes images with one model of the local Ollama server: one non-streaming request to
// "/api/generate" with the image in Base64. Immutable; any thread, any number of calls.
class OllamaVisionProvider : public LocalAIProvider {
 public:
  OllamaVisionProvider(std::string model, bool thinks, platform::SendFunction session, double timeoutSeconds);

  const std::string& id() const override { return id_; }
  const std::set<AICapability>& capabilities() const override { return capabilities_; }
  // unsupportedTask for every task but vision; decoding "ollama_vision: imageBytes required for
  // vision call" without image bytes (empty bytes are sent); OllamaLoopback::generate's failures
  // with the tag "ollama_vision"; the answer's decoding failures.
  AIResult run(const AICall& call) const override;

  const std::string& model() const { return model_; }
  bool thinks() const { return thinks_; }

  // "ollama_vision:" followed by the model name.
  static std::string providerID(std::string_view model);
  // As the text provider's body, with "images": [standard Base64 of the bytes] and a
  // temperature of 0.1. The image's type is not sent.
  static std::string buildRequestBody(const std::string& model, const std::string& prompt,
                                      std::string_view imageBytes, std::int64_t maxTokens, bool thinks);
  static AIResult parseResponse(std::string_view body, const std::string& model);

 private:
  std::string id_;
  std::set<AICapability> capabilities_{AICapability::visionAnalyze};
  std::string model_;
  bool thinks_;
  platform::SendFunction session_;
  double timeoutSeconds_;
};

}  // namespace quorlin::localai
