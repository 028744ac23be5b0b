#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::platform {

// Dates as the web services and MCP clients write them: RFC 3339 internet date-time.

// "2025-01-02T03:04:05.678Z", "…+02:00", with or without fractional seconds; nothing for a date
// alone, a time without a zone or an impossible calendar date.
std::optional<Date> parseInternetDateTime(std::string_view text);

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, the fraction of the second dropped.
std::string formatInternetDateTime(Date date);

}  // namespace quorlin::platform
