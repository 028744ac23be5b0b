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

// The text without white space and line breaks at either end: ASCII white space and the
// Unicode separators (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string trimWhitespace(std::string_view text);

// The text in lower case, letter by letter (Unicode simple case mapping); bytes that are not
// UTF-8 are kept as they are.
std::string lowercased(std::string_view text);

// Lenient argument reading: a key that is missing or holds another JSON type counts as absent.
// The member `key` of `arguments` when it is text.
std::optional<std::string> textArgumentValue(const platform::Json& arguments, std::string_view key);
// The same, or the empty text.
std::string textOrEmpty(const platform::Json& arguments, std::string_view key);

}  // namespace quorlin::gravellion
