#include "QuorlinAgent/localai/OllamaTextProvider.h"

#include <utility>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::localai {
namespace {

constexpr const char* kTag = "ollama_text";

}  // namespace

OllamaTextProvider::OllamaTextProvider(std::string model, bool thinks, platform::SendFunction session,
                                       double timeoutSeconds)
    : id_(providerID(model)),
      model_(std::move(model)),
      thinks_(thinks),
      session_(std::move(session)),
      timeoutSeconds_(timeoutSeconds) {}

std::string OllamaTextProvider::providerID(std::string_view model) { return "ollama_text:" + std::string(model); }

std::string OllamaTextProvider::buildRequestBody(const std::string& model, const std::string& prompt,
                                                 std::int64_t maxTokens, bool thinks) {
  platform::Json body = {{"model", model},
                         {"prompt", prompt},
                         {"stream", false},
                         {"options", {{"num_predict", maxTokens}, {"temperature", 0.2}}}};
  if (thinks) body["think"] = false;
  return platform::writeJson(body);
}

AIResult OllamaTextProvider::parseResponse(std::string_view body, const std::string& model) {
  return parseOllamaGenerateAnswer(body, kTag, model);
}

AIResult OllamaTextProvider::run(const AICall& call) const {
  if (!supports(capabilities_, call.task)) throw AIError::unsupportedTask(call.task);
  auto answer = OllamaLoopback::generate(buildRequestBody(model_, call.prompt, call.maxTokens, thinks_), kTag,
                                         session_, timeoutSeconds_);
  return parseResponse(answer, model_);
}

AIResult parseOllamaGenerateAnswer(std::string_view body, const std::string& tag, const std::string& model) {
  auto object = platform::readJsonObject(body);
  if (!object) throw AIError::decoding(tag + ": body is not a JSON object");
  auto response = object->find("response");
  if (response == object->end() || !response->is_string())
    throw AIError::decoding(tag + ": missing 'response' field");
  AIResult result{response->get<std::string>(), model, tag + ":" + model, std::nullopt, std::nullopt};
  auto count = [&](const char* key) -> std::optional<std::int64_t> {
    auto value = object->find(key);
    if (value == object->end() || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value->get<std::int64_t>();
  };
  result.tokensIn = count("prompt_eval_count");
  result.tokensOut = count("eval_count");
  return result;
}

}  // namespace quorlin::localai
