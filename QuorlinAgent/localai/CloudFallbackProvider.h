#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "QuorlinAgent/localai/LocalAIProvider.h"
#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::localai {

// Runs text and vision calls on the web service's agent AI endpoints for the signed-in user:
// POST "<base>/api/agent/ai/generate" (parse, generate) and "<base>/api/agent/ai/vision".
// Holds no mutable state; any thread, any number of calls. The token is asked for once per call
// and never kept.
class CloudFallbackProvider : public LocalAIProvider {
 public:
  static constexpr const char* providerID = "cloud_fallback";

  // `baseURL`: an https origin without a path (loopback http in tests). `tokenLoader` is called
  // once per call, before anything is sent.
  CloudFallbackProvider(platform::BearerFunction tokenLoader, std::string baseURL, platform::SendFunction session,
                        double timeoutSeconds);

  const std::string& id() const override { return id_; }
  const std::set<AICapability>& capabilities() const override { return capabilities_; }
  // Failures, texts starting "cloud_fallback: ": unsupportedTask (embed); transport "missing
  // auth token (not signed in)"; decoding "imageBytes + imageMimeType required for vision call";
  // transport with the HTTP client's description; transport "HTTP <status>" for any status but
  // 200 (the body unread); parseResponse()'s failures.
  AIResult run(const AICall& call) const override;

  static std::string buildGenerateBody(const std::string& prompt, std::int64_t maxTokens);
  static std::string buildVisionBody(const std::string& prompt, std::string_view imageBytes,
                                     const std::string& mimeType, std::int64_t maxTokens);
  // decoding "cloud_fallback: body is not a JSON object"; transport "cloud_fallback: server
  // error — <error or "unknown server error">" when "success" is false; decoding
  // "cloud_fallback: missing 'text' field".
  static AIResult parseResponse(std::string_view body);

 private:
  std::string id_ = providerID;
  std::set<AICapability> capabilities_{AICapability::textGenerate, AICapability::visionAnalyze};
  platform::BearerFunction tokenLoader_;
  std::string baseURL_;
  platform::SendFunction session_;
  double timeoutSeconds_;
};

}  // namespace quorlin::localai
