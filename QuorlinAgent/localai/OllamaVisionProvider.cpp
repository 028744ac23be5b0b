/*
 * Builds the "/api/generate" request for image description on top of OllamaGenerateProvider's
 * shared body builder and answer reader, adding the image as one Base64 text. run() refuses any
 * task but vision, and a call without image bytes, before anything is sent; the request itself
 * then goes through the base class's generate.
 */
#include "QuorlinAgent/localai/OllamaVisionProvider.h"

#include <utility>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/platform/Base64.h"

namespace quorlin::localai {
namespace {

// Shared by the base class, providerID and parseResponse, so errors and ids carry the same name.
constexpr const char* kTag = "ollama_vision";

}  // namespace

OllamaVisionProvider::OllamaVisionProvider(std::string model, bool thinks, platform::SendFunction session,
                                           std::uint16_t port, double timeoutSeconds)
    : OllamaGenerateProvider(kTag, AICapability::visionAnalyze, std::move(model), thinks, std::move(session), port,
                             timeoutSeconds) {}

std::string OllamaVisionProvider::providerID(std::string_view model) {
  return std::string(kTag) + ":" + std::string(model);
}

std::string OllamaVisionProvider::buildRequestBody(const std::string& model, const std::string& prompt,
                                                   std::string_view imageBytes, std::int64_t maxTokens, bool thinks) {
  platform::Json body = ollamaGenerateBody(model, prompt, maxTokens, 0.1, thinks);
  // One image per call: the array always holds exactly these bytes, encoded whole in memory, so a
  // large image costs its Base64 size again.
  body["images"] = platform::Json::array({platform::base64Encode(imageBytes)});
  return platform::writeJson(body);
}

AIResult OllamaVisionProvider::parseResponse(std::string_view body, const std::string& model) {
  return parseOllamaGenerateAnswer(body, kTag, model);
}

AIResult OllamaVisionProvider::run(const AICall& call) const {
  // Only the task is checked here, not capabilities(), unlike the text provider.
  if (call.task != AITask::vision) throw AIError::unsupportedTask(call.task);
  if (!call.imageBytes) throw AIError::decoding("ollama_vision: imageBytes required for vision call");
  return generate(buildRequestBody(model(), call.prompt, *call.imageBytes, call.maxTokens, thinks()));
}

}  // namespace quorlin::localai
