/*
 * Sends parse, generate and vision calls to the web service as JSON POSTs with a bearer token and
 * turns the JSON reply into an AIResult. run() checks the task, loads the token, picks the
 * endpoint and body by task, sends the request through the injected session under the configured
 * timeout, and hands a 200 body to parseResponse(). The body builders and parseResponse() are
 * static, so they work without a network or an instance.
 */
#include "QuorlinAgent/localai/CloudFallbackProvider.h"

#include <utility>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::localai {
namespace {

// Relative paths; joinedURL() appends them to the base origin.
constexpr const char* kGeneratePath = "api/agent/ai/generate";
constexpr const char* kVisionPath = "api/agent/ai/vision";

// Reads an integer member as int64. A missing member or a non-integer such as 12.5 or "12" gives
// nothing.
std::optional<std::int64_t> integerMember(const platform::Json& object, const char* key) {
  auto value = object.find(key);
  if (value == object.end() || !value->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX, such as 2^63, would wrap negative in the conversion below,
  // so it also gives nothing.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return value->get<std::int64_t>();
}

}  // namespace

CloudFallbackProvider::CloudFallbackProvider(platform::BearerFunction tokenLoader, std::string baseURL,
                                             platform::SendFunction session, double timeoutSeconds)
    : tokenLoader_(std::move(tokenLoader)),
      baseURL_(std::move(baseURL)),
      session_(std::move(session)),
      timeoutSeconds_(timeoutSeconds) {}

std::string CloudFallbackProvider::buildGenerateBody(const std::string& prompt, std::int64_t maxTokens) {
  return platform::writeJson({{"prompt", prompt}, {"maxTokens", maxTokens}});
}

std::string CloudFallbackProvider::buildVisionBody(const std::string& prompt, std::string_view imageBytes,
                                                   const std::string& mimeType, std::int64_t maxTokens) {
  // The image bytes travel base64-encoded inside the JSON, next to their MIME type.
  return platform::writeJson({{"prompt", prompt},
                              {"imageBase64", platform::base64Encode(imageBytes)},
                              {"mimeType", mimeType},
                              {"maxTokens", maxTokens}});
}

AIResult CloudFallbackProvider::parseResponse(std::string_view body) {
  auto object = platform::readJsonObject(body);
  if (!object) throw AIError::decoding("cloud_fallback: body is not a JSON object");
  auto success = object->find("success");
  // Only an explicit false fails here; a missing or non-boolean "success" lets parsing go on to
  // "text".
  if (success != object->end() && success->is_boolean() && !success->get<bool>()) {
    auto error = object->find("error");
    // An "error" that is missing or not a string is replaced by a fixed reason, so the message
    // always has text after the dash.
    std::string reason =
        error != object->end() && error->is_string() ? error->get<std::string>() : "unknown server error";
    throw AIError::transport("cloud_fallback: server error \u2014 " + reason);
  }
  auto text = object->find("text");
  if (text == object->end() || !text->is_string()) throw AIError::decoding("cloud_fallback: missing 'text' field");
  auto model = object->find("model");
  // A missing or non-string "model" is reported as "unknown"; the provider id is always this
  // provider's own.
  AIResult result{text->get<std::string>(),
                  model != object->end() && model->is_string() ? model->get<std::string>() : "unknown", providerID,
                  std::nullopt, std::nullopt};
  auto usage = object->find("usage");
  if (usage != object->end() && usage->is_object()) {
    // Two naming schemes are accepted for each count, and the snake_case one wins when both are
    // integers: {"input_tokens":5,"promptTokens":7} gives tokensIn 5.
    result.tokensIn = integerMember(*usage, "input_tokens");
    if (!result.tokensIn) result.tokensIn = integerMember(*usage, "promptTokens");
    result.tokensOut = integerMember(*usage, "output_tokens");
    if (!result.tokensOut) result.tokensOut = integerMember(*usage, "completionTokens");
  }
  return result;
}

AIResult CloudFallbackProvider::run(const AICall& call) const {
  // Checked first, so an embed call fails before any token is loaded.
  if (!supports(capabilities_, call.task)) throw AIError::unsupportedTask(call.task);
  std::optional<std::string> token;
  try {
    // A missing loader, a loader that throws and an empty token all end in the same not-signed-in
    // failure below.
    token = tokenLoader_ ? tokenLoader_() : std::nullopt;
  } catch (const std::exception&) {
    token.reset();
  }
  if (!token || token->empty()) throw AIError::transport("cloud_fallback: missing auth token (not signed in)");

  std::string path, body;
  if (call.task == AITask::vision) {
    // Both the bytes and the MIME type are required; unlike the local providers, no MIME type is
    // assumed.
    if (!call.imageBytes || !call.imageMimeType)
      throw AIError::decoding("cloud_fallback: imageBytes + imageMimeType required for vision call");
    path = kVisionPath;
    body = buildVisionBody(call.prompt, *call.imageBytes, *call.imageMimeType, call.maxTokens);
  } else {
    path = kGeneratePath;
    body = buildGenerateBody(call.prompt, call.maxTokens);
  }

  platform::HttpRequest request;
  request.method = "POST";
  request.url = platform::joinedURL(baseURL_, path);
  // The token goes only into this header and leaves scope when run() returns.
  request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + *token}};
  request.body = std::move(body);
  request.timeout = timeoutMilliseconds(timeoutSeconds_);
  platform::HttpResponse response;
  try {
    // Any exception from the session becomes a transport failure carrying its description.
    response = session_(request);
  } catch (const std::exception& error) {
    throw AIError::transport(std::string("cloud_fallback: ") + error.what());
  }
  // Every status other than 200, including other 2xx codes, fails without the body being read.
  if (response.status != 200) throw AIError::transport("cloud_fallback: HTTP " + std::to_string(response.status));
  return parseResponse(response.body);
}

}  // namespace quorlin::localai
