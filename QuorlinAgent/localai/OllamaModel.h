#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::localai {

// One model as the Ollama server lists it. A capability set the server reported always wins
// over the name; an empty one leaves the classification to the name markers.
struct OllamaModel {
  // As listed, case kept.
  std::string name;
  // The server's capability words ("completion", "vision", "thinking", …); may be empty.
  std::set<std::string> capabilities;
  // Runs on a remote service rather than on this machine.
  bool isCloud = false;

  bool canComplete() const;
  bool thinks() const;
  bool canSeeImages() const;
  bool isEmbeddingOnly() const;

  bool operator==(const OllamaModel&) const = default;
};

// Whether the lower-cased name holds "embed", "bge-" or "minilm".
bool isEmbeddingModelName(std::string_view name);
// Whether the lower-cased name holds "moondream", "llava", "bakllava" or "-vision".
bool isVisionModelName(std::string_view name);

struct OllamaProbeResult {
  // The server answered the model list.
  bool available = false;
  // In the server's order.
  std::vector<OllamaModel> models;

  static OllamaProbeResult unavailable() { return {}; }
  bool operator==(const OllamaProbeResult&) const = default;
};

struct ClipAnalyzeProbeResult {
  bool available = false;
  // The program's path as the lookup printed it; present exactly when available.
  std::optional<std::string> binaryPath;

  bool operator==(const ClipAnalyzeProbeResult&) const = default;
};

}  // namespace quorlin::localai
