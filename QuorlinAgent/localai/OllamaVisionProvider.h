#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "QuorlinAgent/localai/OllamaGenerateProvider.h"

namespace quorlin::localai {

// Describes images with one model of the local Ollama server: one non-streaming request to
// "/api/generate" with the image in Base64. Immutable; any thread, any number of calls.
class OllamaVisionProvider : public OllamaGenerateProvider {
 public:
  OllamaVisionProvider(std::string model, bool thinks, platform::SendFunction session, std::uint16_t port,
                       double timeoutSeconds);

  // unsupportedTask for every task but vision; decoding "ollama_vision: imageBytes required for
  // vision call" without image bytes (empty bytes are sent); OllamaLoopback::generate's failures
  // with the tag "ollama_vision"; the answer's decoding failures.
  AIResult run(const AICall& call) const override;

  // "ollama_vision:" followed by the model name.
  static std::string providerID(std::string_view model);
  // As the text provider's body, with "images": [standard Base64 of the bytes] and a
  // temperature of 0.1. The image's type is not sent.
  static std::string buildRequestBody(const std::string& model, const std::string& prompt, std::string_view imageBytes,
                                      std::int64_t maxTokens, bool thinks);
  static AIResult parseResponse(std::string_view body, const std::string& model);
};

}  // namespace quorlin::localai
