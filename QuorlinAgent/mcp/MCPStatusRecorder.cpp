/*
 * Keeps a status snapshot's figures under one mutex: record updates them after each tool call, and
 * snapshot copies them out with the errors counted in the hour before the given time.
 */
#include "QuorlinAgent/mcp/MCPStatusRecorder.h"

#include <algorithm>

namespace quorlin::mcp {

const MCPStatusSnapshot MCPStatusSnapshot::empty{};

namespace {
constexpr auto kHour = std::chrono::seconds(3600);
}

void MCPStatusRecorder::record(const std::string& toolName, Date at, bool error) {
  std::lock_guard lock(mutex_);
  if (!error) lastToolCall_ = MCPStatusSnapshot::LastToolCall{toolName, at};

  // The part before the first underscore is the namespace, so "sheets_read" updates "sheets". A
  // name without one touches no namespace. std::max keeps the latest time even when calls are
  // recorded out of order.
  if (auto underscore = toolName.find('_'); underscore != std::string::npos) {
    auto [entry, inserted] = namespaceLastSeen_.try_emplace(toolName.substr(0, underscore), at);
    if (!inserted) entry->second = std::max(entry->second, at);
  }

  if (error) {
    errorTimestamps_.push_back(at);
    auto limit = at - kHour;
    std::erase_if(errorTimestamps_, [&](Date stamp) { return stamp < limit; });
  }
}

MCPStatusSnapshot MCPStatusRecorder::snapshot(std::int64_t activeConnectionCount, Date now) const {
  std::lock_guard lock(mutex_);
  auto limit = now - kHour;
  auto errors =
      std::count_if(errorTimestamps_.begin(), errorTimestamps_.end(), [&](Date stamp) { return stamp >= limit; });
  return MCPStatusSnapshot{activeConnectionCount, lastToolCall_, errors, namespaceLastSeen_};
}

}  // namespace quorlin::mcp
