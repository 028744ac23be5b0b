#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::gravellion {

using platform::Json;

// Readers of tool arguments for the tools that talk to the web service. They are lenient: a
// missing member, or one of another JSON type than expected, counts as absent; none fails.

// The error for a bad or missing tool argument: domain "gravellion", code 400, the text being
// what the MCP client reads (gravellionError of the sheet tools with 400).
platform::Error gravellionBadRequest(std::string message);

// The member `name` of `arguments`, or JSON null when it is missing (or arguments is no object).
const Json& argumentValue(const Json& arguments, std::string_view name);

// The member when it is text: entities decoded first when asked (only text holding "&"), then
// trimmed of white space and line breaks (platform::trimmedWhitespaceAndNewlines); nothing when
// missing, not text or empty after trimming.
std::optional<std::string> textArgument(const Json& arguments, std::string_view name, bool decodeEntities);

// An id: a whole number (as intArgument takes it) as its decimal text, or text entity-decoded
// and trimmed; nothing when missing, empty after trimming or of another kind.
std::optional<std::string> idArgument(const Json& value);

// A JSON number that is no boolean, holds a whole value (12.0 counts, 12.5 does not) and is
// below 10^12 in magnitude; nothing otherwise, a number given as text included.
std::optional<std::int64_t> intArgument(const Json& value);

// True only for the JSON boolean true.
bool flagArgument(const Json& value);

// The text elements of an array, each trimmed, empty ones and others left out; nothing when the
// value is no array or nothing remains. Entities are not decoded.
std::optional<std::vector<std::string>> stringListArgument(const Json& value);

// The elements of an array that intArgument takes; nothing when no array or nothing remains.
std::optional<std::vector<std::int64_t>> intListArgument(const Json& value);

// Always sets the request's "includeShared" and "includeCommunity", true only for a JSON true.
void addScopeFlags(const Json& arguments, Json& request);

}  // namespace quorlin::gravellion
