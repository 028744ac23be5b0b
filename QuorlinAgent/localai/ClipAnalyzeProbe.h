#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/localai/OllamaModel.h"

namespace quorlin::localai {

// Finds the clip-analysis program "clip-analyze" on the user's search path. Blocking; any
// thread; never throws.
class ClipAnalyzeProbe {
 public:
  ClipAnalyzeProbe() = delete;

  static constexpr const char* programName = "clip-analyze";

  // Runs "/usr/bin/env which <name>" with lookupPath() as PATH and the rest of the agent's
  // environment; the path it prints (trimmed), or nothing when it cannot start, exits non-zero,
  // prints no UTF-8 or nothing.
  static std::optional<std::string> resolveBinary(std::string_view name);
  static ClipAnalyzeProbeResult probe();

  // "/usr/local/bin", "/opt/homebrew/bin", "<home>/.local/bin", then the components of
  // `ownPath` split at ":" (empty ones dropped, duplicates kept); without one, only the three.
  static std::string lookupPath(const std::optional<std::string>& ownPath, const std::string& home);
};

}  // namespace quorlin::localai
