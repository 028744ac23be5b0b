#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

using platform::Json;

// Holds a value of a tool call's arguments to the schema the tool shows for it, the one clients
// read in tools/list: how a tool's field table (ToolArgumentFields.h) holds a strict member, so
// that a handler never runs on arguments the client was told it may not send. The check knows the
// keywords the schema builders write: "type" (a name or a list of names), "properties",
// "required", "enum", "items", "minimum", "maximum", "minItems" and "maxItems"; members the schema
// does not name pass. "integer" takes a number with a whole value (5.0 counts); "number" takes no
// boolean.
//
// `path` names the value in the message ("sources[0].ref"; the empty path names the whole
// arguments, "arguments"). Returns the first departure as "<path>: <reason>" ("sheetId:
// required", "limit: expected integer, got string", "sources[0].ref: required"); values are
// quoted as JSON, but as the client wrote them ("INT./EXT.", no escaped slash); nothing when the
// value agrees. Pure: any thread may call it.
std::optional<std::string> valueMismatch(const Json& schema, const Json& value, const std::string& path);

}  // namespace quorlin::mcp
