#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "QuorlinAgent/localai/OllamaGenerateProvider.h"

namespace quorlin::localai {

// Runs parse and generate calls on one model of the local Ollama server: one non-streaming
// request to "/api/generate" through OllamaLoopback. Immutable; any thread, any number of calls.
class OllamaTextProvider : public OllamaGenerateProvider {
 public:
  // `thinks`: the model reports "thinking"; such a model is told not to think.
  OllamaTextProvider(std::string model, bool thinks, platform::SendFunction session, std::uint16_t port,
                     double timeoutSeconds);

  // unsupportedTask for vision and embed; OllamaLoopback::generate's failures with the tag
  // "ollama_text"; the answer's decoding failures.
  AIResult run(const AICall& call) const override;

  // "ollama_text:" followed by the model name.
  static std::string providerID(std::string_view model);
  // {"model", "prompt", "stream": false, "options": {"num_predict", "temperature": 0.2}} and
  // "think": false only for a thinking model.
  static std::string buildRequestBody(const std::string& model, const std::string& prompt, std::int64_t maxTokens,
                                      bool thinks);
  // decoding "ollama_text: body is not a JSON object" / "ollama_text: missing 'response' field".
  static AIResult parseResponse(std::string_view body, const std::string& model);
};

}  // namespace quorlin::localai
