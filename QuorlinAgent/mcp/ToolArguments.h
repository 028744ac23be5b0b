#pragma once

#include <string>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::mcp {

// The code of an error for a bad or missing argument, whatever the module's domain.
inline constexpr long long kBadArgumentCode = 400;

// The error for a bad or missing argument: `domain` (the tool module's own), code 400 and
// `message`, which is what the MCP client reads. Tools read their arguments through their field
// tables (ToolArgumentFields.h); this is for the refusals a tool words itself.
platform::Error argumentError(std::string domain, std::string message);

}  // namespace quorlin::mcp
