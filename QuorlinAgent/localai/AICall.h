#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuorlinAgent/localai/AITask.h"

namespace quorlin::localai {

// One AI request. A plain value: copy it and hand it between threads freely.
struct AICall {
  AITask task = AITask::generate;
  // The instruction; for embed, the text to embed.
  std::string prompt;
  // The encoded image of a vision request.
  std::optional<std::string> imageBytes;
  std::optional<std::string> imageMimeType;
  // The most tokens the answer may have.
  std::int64_t maxTokens = 0;

  // Any task is accepted as it is; no image.
  static AICall text(std::string prompt, AITask task, std::int64_t maxTokens);
  static AICall vision(std::string prompt, std::string imageBytes, std::string mimeType, std::int64_t maxTokens);
  // The input as the prompt, no image, maxTokens 0.
  static AICall embed(std::string input);

  bool operator==(const AICall&) const = default;
};

// One answer.
struct AIResult {
  std::string text;
  // The model that produced it, as the provider names it.
  std::string modelUsed;
  // The id of the provider that produced it.
  std::string providerID;
  std::optional<std::int64_t> tokensIn;
  std::optional<std::int64_t> tokensOut;

  bool operator==(const AIResult&) const = default;
};

}  // namespace quorlin::localai
