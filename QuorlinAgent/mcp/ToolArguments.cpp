/*
 * Builds a tool's own argument refusal as a platform error carrying code 400.
 */
#include "QuorlinAgent/mcp/ToolArguments.h"

namespace quorlin::mcp {

platform::Error argumentError(std::string domain, std::string message) {
  return platform::Error(std::move(domain), kBadArgumentCode, std::move(message));
}

}  // namespace quorlin::mcp
