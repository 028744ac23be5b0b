#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::mcp {

using platform::Date;

struct MCPStatusSnapshot {
  struct LastToolCall {
    std::string name;
    Date timestamp;
    friend bool operator==(const LastToolCall&, const LastToolCall&) = default;
  };

  std::int64_t activeConnectionCount = 0;
  std::optional<LastToolCall> lastToolCall;
  std::int64_t errorsInLastHour = 0;
  std::map<std::string, Date> namespaceLastSeen;
  // Why the HTTP transport is not listening while its port is tried again; nothing otherwise.
  std::optional<std::string> httpProblem;
  // Why the local database could not be opened at start (so nothing is served); nothing when it was.
  std::optional<std::string> storeProblem;
  // What the secret store refused or found open to other users, one readable line each.
  std::vector<std::string> secretProblems;

  static const MCPStatusSnapshot empty;
  friend bool operator==(const MCPStatusSnapshot&, const MCPStatusSnapshot&) = default;
};

// What MCP clients did since the surface came up: the last good call, failed calls of the last
// hour and when each namespace was last used. Safe to call from any thread.
class MCPStatusRecorder {
 public:
  void record(const std::string& toolName, Date at, bool error);
  MCPStatusSnapshot snapshot(std::int64_t activeConnectionCount, Date now) const;

 private:
  mutable std::mutex mutex_;
  std::optional<MCPStatusSnapshot::LastToolCall> lastToolCall_;
  std::map<std::string, Date> namespaceLastSeen_;
  std::vector<Date> errorTimestamps_;
};

}  // namespace quorlin::mcp
