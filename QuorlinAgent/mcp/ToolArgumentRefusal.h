#pragma once

#include <stdexcept>
#include <string>

namespace quorlin::mcp {

// Arguments a tool's field table refuses: tools/call answers it with -32602 and the message,
// "<path>: <reason>" ("sheetId: required", "patch: expected object, got string"), before the
// tool does anything.
class ToolArgumentRefusal : public std::runtime_error {
 public:
  explicit ToolArgumentRefusal(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quorlin::mcp
