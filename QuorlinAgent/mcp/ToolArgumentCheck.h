#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

using platform::Json;

// Holds a tool call's arguments to the input schema the tool declares, the one clients read in
// tools/list, so that a handler never runs on arguments the client was told it may not send.
// The check knows the keywords the schema builders write: "type" (a name or a list of names),
// "properties", "required", "enum", "items", "minimum", "maximum", "minItems" and "maxItems";
// members the schema does not name pass. "integer" takes a number with a whole value (5.0
// counts); "number" takes no boolean.
//
// Returns the first departure as "<path>: <reason>" ("sheetId: required", "limit: expected
// integer, got string", "sources[0].ref: required"), the path "arguments" for the whole; values
// are quoted as JSON, but as the client wrote them ("INT./EXT.", no escaped slash); nothing
// when the arguments agree. Absent arguments are checked as the empty object by the caller. Pure:
// any thread may call it.
std::optional<std::string> argumentMismatch(const Json& schema, const Json& arguments);

// The same check of one value at `path` ("sources[0].ref"; the empty path names "arguments"):
// how a tool's field table holds a strict member to the schema it shows.
std::optional<std::string> valueMismatch(const Json& schema, const Json& value, const std::string& path);

}  // namespace quorlin::mcp
