/*
 * Factory functions that fill an AICall for a text, vision or embedding request, setting the
 * fields in member order.
 */
#include "QuorlinAgent/localai/AICall.h"

#include <utility>

namespace quorlin::localai {

AICall AICall::text(std::string prompt, AITask task, std::int64_t maxTokens) {
  // Neither image field is set, and the task is taken as given.
  return AICall{task, std::move(prompt), std::nullopt, std::nullopt, maxTokens};
}

AICall AICall::vision(std::string prompt, std::string imageBytes, std::string mimeType, std::int64_t maxTokens) {
  return AICall{AITask::vision, std::move(prompt), std::move(imageBytes), std::move(mimeType), maxTokens};
}

AICall AICall::embed(std::string input) {
  // maxTokens is left at 0 for an embedding.
  return AICall{AITask::embed, std::move(input), std::nullopt, std::nullopt, 0};
}

}  // namespace quorlin::localai
