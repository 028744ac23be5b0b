#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "QuorlinAgent/localai/LocalAIProvider.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::localai {

// What the text and the vision provider share: one model of the local Ollama server, asked with
// one non-streaming request to "/api/generate" through OllamaLoopback, under a tag
// ("ollama_text", "ollama_vision") that starts the provider's id and every text of its failures.
// Immutable; any thread, any number of calls.
class OllamaGenerateProvider : public LocalAIProvider {
 public:
  const std::string& id() const override { return id_; }
  const std::set<AICapability>& capabilities() const override { return capabilities_; }

  const std::string& model() const { return model_; }
  // The model reports "thinking"; such a model is told not to think.
  bool thinks() const { return thinks_; }

 protected:
  // The id is "<tag>:<model>"; `capability` is the one task kind the provider runs; `port` is
  // the Ollama server's on 127.0.0.1.
  OllamaGenerateProvider(const char* tag, AICapability capability, std::string model, bool thinks,
                         platform::SendFunction session, std::uint16_t port, double timeoutSeconds);

  // Sends the body and reads the answer: OllamaLoopback::generate's failures with this
  // provider's tag, then parseOllamaGenerateAnswer's.
  AIResult generate(const std::string& body) const;

 private:
  const char* tag_;
  std::string id_;
  std::set<AICapability> capabilities_;
  std::string model_;
  bool thinks_;
  platform::SendFunction session_;
  std::uint16_t port_;
  double timeoutSeconds_;
};

// {"model", "prompt", "stream": false, "options": {"num_predict", "temperature"}} and
// "think": false only for a thinking model.
platform::Json ollamaGenerateBody(const std::string& model, const std::string& prompt, std::int64_t maxTokens,
                                  double temperature, bool thinks);

// The answer of "/api/generate" read for a provider whose texts start with `tag`: "response"
// (required text, kept as it is), "prompt_eval_count" and "eval_count" (integers, optional).
// Throws AIError decoding "<tag>: body is not a JSON object" / "<tag>: missing 'response' field".
AIResult parseOllamaGenerateAnswer(std::string_view body, const std::string& tag, const std::string& model);

}  // namespace quorlin::localai
