/*
 * Builds and reads the one-shot "/api/generate" request for text tasks on top of
 * OllamaGenerateProvider's shared body builder and answer reader. The static builders form the
 * request and read the answer without a provider object; run() only checks the task and then
 * chains them into the base class's generate.
 */
#include "QuorlinAgent/localai/OllamaTextProvider.h"

#include <utility>

#include "QuorlinAgent/localai/AIError.h"

namespace quorlin::localai {
namespace {

// One tag for the base class, the provider id prefix and answer decoding, so all three name the
// same provider.
constexpr const char* kTag = "ollama_text";

}  // namespace

OllamaTextProvider::OllamaTextProvider(std::string model, bool thinks, platform::SendFunction session,
                                       std::uint16_t port, double timeoutSeconds)
    : OllamaGenerateProvider(kTag, AICapability::textGenerate, std::move(model), thinks, std::move(session), port,
                             timeoutSeconds) {}

std::string OllamaTextProvider::providerID(std::string_view model) {
  return std::string(kTag) + ":" + std::string(model);
}

std::string OllamaTextProvider::buildRequestBody(const std::string& model, const std::string& prompt,
                                                 std::int64_t maxTokens, bool thinks) {
  // Temperature 0.2 for text; the vision provider uses 0.1.
  return platform::writeJson(ollamaGenerateBody(model, prompt, maxTokens, 0.2, thinks));
}

AIResult OllamaTextProvider::parseResponse(std::string_view body, const std::string& model) {
  return parseOllamaGenerateAnswer(body, kTag, model);
}

AIResult OllamaTextProvider::run(const AICall& call) const {
  // The check goes by the capability given to the base class, textGenerate, not by the task alone.
  if (!supports(capabilities(), call.task)) throw AIError::unsupportedTask(call.task);
  return generate(buildRequestBody(model(), call.prompt, call.maxTokens, thinks()));
}

}  // namespace quorlin::localai
