#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorlin::recents {

// The maker's two products the agent serves. A case's identity is its raw value.
enum class QuorlinApp { gravellion, lumtara };

inline constexpr std::array<QuorlinApp, 2> kAllQuorlinApps{QuorlinApp::gravellion, QuorlinApp::lumtara};

constexpr std::string_view rawValue(QuorlinApp app) { return app == QuorlinApp::lumtara ? "lumtara" : "gravellion"; }

// Exact match: no case folding, no trimming.
constexpr std::optional<QuorlinApp> quorlinAppFromRawValue(std::string_view text) {
  for (QuorlinApp app : kAllQuorlinApps) {
    if (rawValue(app) == text) return app;
  }
  return std::nullopt;
}

}  // namespace quorlin::recents
