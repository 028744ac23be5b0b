#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::platform {

// Dates as the web services and MCP clients write them: RFC 3339 internet date-time.

// "2025-01-02T03:04:05.678Z", "…+02:00", with or without fractional seconds (cut to the
// nanosecond); nothing for a date alone, a time without a zone, an impossible calendar date and
// an instant a Date cannot hold (Clock.h), such as "9999-12-31T23:59:59Z" or any time in 1600.
std::optional<Date> parseInternetDateTime(std::string_view text);

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, the fraction of the second dropped.
std::string formatInternetDateTime(Date date);

}  // namespace quorlin::platform
