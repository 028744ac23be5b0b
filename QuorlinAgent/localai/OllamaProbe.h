#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/localai/OllamaModel.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::localai {

// Finds out whether the Ollama server answers on this machine and which models it offers, each
// with its capabilities. Keeps no state; blocking; any thread; never throws.
class OllamaProbe {
 public:
  OllamaProbe() = delete;

  static constexpr double timeout = 1.5;      // seconds, the model list
  static constexpr double showTimeout = 3.0;  // seconds, each model's capabilities
  // The most capability requests in flight at once: a long model list costs time, not threads.
  static constexpr std::size_t maxParallelShows = 16;
  // Answers beyond this size are refused by the HTTP client.
  static constexpr std::size_t maxAnswerBytes = 8 * 1024 * 1024;

  // GET "/api/tags" of the server on `port`; then POST "/api/show" for every listed model, in parallel. Unavailable
  // when the list cannot be had or read; a model whose show request fails keeps the list's capabilities. Models in the
  // list's order.
  static OllamaProbeResult probe(const platform::SendFunction& session, std::uint16_t port);

  // The models of a "/api/tags" answer: entries without a non-empty text "name" are skipped.
  // Throws the JSON reader's error for malformed text, AIError::decoding "ollama tags: missing
  // models array" when "models" is not an array of objects.
  static std::vector<OllamaModel> parseTagsResponse(std::string_view body);
  // The "capabilities" of a "/api/show" answer when they are a non-empty array of texts.
  static std::optional<std::set<std::string>> parseShowCapabilities(std::string_view body);
  static std::optional<std::set<std::string>> fetchCapabilities(const std::string& model,
                                                                const platform::SendFunction& session,
                                                                std::uint16_t port);
  // A non-empty text "remote_host" or "remote_model", or a lower-cased name ending in ":cloud"
  // or "-cloud".
  static bool isCloudModel(const platform::Json& entry);
};

}  // namespace quorlin::localai
