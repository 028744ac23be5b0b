#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::gravellion {

// The error domain of the sheet tools and the web-service tools.
inline constexpr const char* kErrorDomain = "gravellion";

// The error of the sheet tools: domain "gravellion"; 400 bad argument, 404 missing sheet or
// category, 409 an edit refused to protect data. The message is what the MCP client reads.
platform::Error gravellionError(long long code, std::string message);

// The error for a bad or missing tool argument: mcp::argumentError of the "gravellion" domain
// (code 400), the text being what the MCP client reads.
platform::Error gravellionBadRequest(std::string message);

// Argument text with its HTML entities decoded (only text holding "&" is touched): the decoder
// the tools hand to the mcp argument readers, since models often send "&amp;".
std::string decodedEntities(std::string_view text);

// Sets the request's "includeShared" and "includeCommunity", both always.
void addScopeFlags(bool includeShared, bool includeCommunity, platform::Json& request);

// Argument text as the web-service tools send it: entities decoded when `decode` is set, then
// trimmed of white space and line breaks; nothing when absent or empty after trimming.
std::optional<std::string> usableText(const std::optional<std::string>& text, bool decode);

// The texts of a list argument, each trimmed, empty ones left out (not decoded); nothing when
// absent or nothing remains.
std::optional<std::vector<std::string>> usableTexts(const std::optional<std::vector<std::string>>& texts);

// A new id for a sheet, category, item or link: a random UUID in upper case.
std::string newUUID();

// A time as tool results and reference links show it: "2025-03-04T05:06:07Z" (UTC, whole
// seconds, towards the past).
inline std::string isoDateTime(platform::Date date) { return platform::formatInternetDateTime(date); }

}  // namespace quorlin::gravellion
