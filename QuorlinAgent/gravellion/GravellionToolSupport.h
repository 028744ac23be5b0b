#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::gravellion {

// The error of the sheet tools: domain "gravellion"; 400 bad argument, 404 missing sheet or
// category, 409 an edit refused to protect data. The message is what the MCP client reads.
platform::Error gravellionError(long long code, std::string message);

// A new id for a sheet, category, item or link: a random UUID in upper case.
std::string newUUID();

// A time as tool results and reference links show it: "2025-03-04T05:06:07Z" (UTC, whole
// seconds, towards the past).
std::string isoDateTime(platform::Date date);

// Lenient argument reading: a key that is missing or holds another JSON type counts as absent.
// The member `key` of `arguments` when it is text.
std::optional<std::string> textArgumentValue(const platform::Json& arguments, std::string_view key);
// The same, or the empty text.
std::string textOrEmpty(const platform::Json& arguments, std::string_view key);

}  // namespace quorlin::gravellion
