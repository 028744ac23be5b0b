#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Every line the launcher writes to standard error. MCP clients show these lines to the user and
// their logs are searched for them, so the wording is fixed.
namespace quorlin::launcher::texts {

inline constexpr std::string_view appGroupUnavailable = "launcher: App Group unavailable";

inline std::string socketMissing(std::string_view socketPath) {
  return "launcher: " + std::string(socketPath) +
         " missing \u2014 the QuorlinAgent menubar app must be running with MCP access enabled.";
}

inline std::string connected(std::int64_t generation) {
  return "launcher: connected (gen " + std::to_string(generation) + ")";
}

inline std::string connectionDropped(std::int64_t generation) {
  return "launcher: connection dropped (gen " + std::to_string(generation) + ") \u2014 reconnecting\u2026";
}

}  // namespace quorlin::launcher::texts
