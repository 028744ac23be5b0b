/*
 * Holds what the Ollama text and vision providers share: the constructor fixes the id from the tag
 * and the model, and generate() sends a body through OllamaLoopback::generate, then parses the
 * reply. A subclass is expected to build its body with ollamaGenerateBody. The parser keeps only
 * the text and the token counts it can read.
 */
#include "QuorlinAgent/localai/OllamaGenerateProvider.h"

#include <utility>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"

namespace quorlin::localai {

OllamaGenerateProvider::OllamaGenerateProvider(const char* tag, AICapability capability, std::string model, bool thinks,
                                               platform::SendFunction session, std::uint16_t port,
                                               double timeoutSeconds)
    : tag_(tag),
      id_(std::string(tag) + ":" + model),
      capabilities_{capability},
      model_(std::move(model)),
      thinks_(thinks),
      session_(std::move(session)),
      port_(port),
      timeoutSeconds_(timeoutSeconds) {}

AIResult OllamaGenerateProvider::generate(const std::string& body) const {
  auto answer = OllamaLoopback::generate(body, tag_, session_, port_, timeoutSeconds_);
  return parseOllamaGenerateAnswer(answer, tag_, model_);
}

platform::Json ollamaGenerateBody(const std::string& model, const std::string& prompt, std::int64_t maxTokens,
                                  double temperature, bool thinks) {
  platform::Json body = {{"model", model},
                         {"prompt", prompt},
                         {"stream", false},
                         {"options", {{"num_predict", maxTokens}, {"temperature", temperature}}}};
  if (thinks) body["think"] = false;
  return body;
}

AIResult parseOllamaGenerateAnswer(std::string_view body, const std::string& tag, const std::string& model) {
  auto object = platform::readJsonObject(body);
  if (!object) throw AIError::decoding(tag + ": body is not a JSON object");
  auto response = object->find("response");
  if (response == object->end() || !response->is_string()) throw AIError::decoding(tag + ": missing 'response' field");
  // The result's provider id is rebuilt as tag:model, the same form as id_.
  AIResult result{response->get<std::string>(), model, tag + ":" + model, std::nullopt, std::nullopt};
  auto count = [&](const char* key) -> std::optional<std::int64_t> {
    auto value = object->find(key);
    if (value == object->end() || !value->is_number_integer()) return std::nullopt;
    // A count above INT64_MAX is dropped as absent rather than wrapped by the signed read.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value->get<std::int64_t>();
  };
  result.tokensIn = count("prompt_eval_count");
  result.tokensOut = count("eval_count");
  return result;
}

}  // namespace quorlin::localai
