/*
 * Classifies a listed Ollama model. The server's capability words decide when it reported any;
 * when the set is empty, case-insensitive name markers decide instead.
 */
#include "QuorlinAgent/localai/OllamaModel.h"

#include <initializer_list>

#include "QuorlinAgent/platform/Text.h"

namespace quorlin::localai {
namespace {

bool holdsAny(std::string_view name, std::initializer_list<std::string_view> markers) {
  auto lower = platform::lowercased(name);
  for (auto marker : markers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

bool isEmbeddingModelName(std::string_view name) { return holdsAny(name, {"embed", "bge-", "minilm"}); }

bool isVisionModelName(std::string_view name) { return holdsAny(name, {"moondream", "llava", "bakllava", "-vision"}); }

bool OllamaModel::canComplete() const {
  // A non-empty set is final: a model named "nomic-embed" whose set lists "completion" can
  // complete.
  if (!capabilities.empty()) return capabilities.count("completion") > 0;
  return !isEmbeddingModelName(name);
}

// Thinking has no fallback to the name, so a model with an empty capability set never counts as
// thinking.
bool OllamaModel::thinks() const { return capabilities.count("thinking") > 0; }

bool OllamaModel::canSeeImages() const {
  if (!capabilities.empty()) return capabilities.count("vision") > 0;
  return isVisionModelName(name);
}

bool OllamaModel::isEmbeddingOnly() const { return !canComplete() && !canSeeImages(); }

}  // namespace quorlin::localai
