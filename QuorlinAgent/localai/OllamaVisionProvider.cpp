#include "QuorlinAgent/localai/OllamaVisionProvider.h"

#include <utility>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/localai/OllamaTextProvider.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::localai {
namespace {

constexpr const char* kTag = "ollama_vision";

}  // namespace

OllamaVisionProvider::OllamaVisionProvider(std::string model, bool thinks, platform::SendFunction session,
                                           double timeoutSeconds)
    : id_(providerID(model)),
      model_(std::move(model)),
      thinks_(thinks),
      session_(std::move(session)),
      timeoutSeconds_(timeoutSeconds) {}

std::string OllamaVisionProvider::providerID(std::string_view model) {
  return "ollama_vision:" + std::string(model);
}

std::string OllamaVisionProvider::buildRequestBody(const std::string& model, const std::string& prompt,
                                                   std::string_view imageBytes, std::int64_t maxTokens, bool thinks) {
  platform::Json body = {{"model", model},
                         {"prompt", prompt},
                         {"stream", false},
                         {"images", platform::Json::array({platform::base64Encode(imageBytes)})},
                         {"options", {{"num_predict", maxTokens}, {"temperature", 0.1}}}};
  if (thinks) body["think"] = false;
  return platform::writeJson(body);
}

AIResult OllamaVisionProvider::parseResponse(std::string_view body, const std::string& model) {
  return parseOllamaGenerateAnswer(body, kTag, model);
}

AIResult OllamaVisionProvider::run(const AICall& call) const {
  if (call.task != AITask::vision) throw AIError::unsupportedTask(call.task);
  if (!call.imageBytes) throw AIError::decoding("ollama_vision: imageBytes required for vision call");
  auto answer = OllamaLoopback::generate(buildRequestBody(model_, call.prompt, *call.imageBytes, call.maxTokens, thinks_),
                                         kTag, session_, timeoutSeconds_);
  return parseResponse(answer, model_);
}

}  // namespace quorlin::localai
