#pragma once

#include <functional>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::testing {

// What a tools/call answered: the error's code and message, or nothing when a handler ran.
struct CallRefusal {
  long long code = 0;
  std::string message;
};
using ToolCall = std::function<std::optional<CallRefusal>(const std::string& tool, const platform::Json& arguments)>;

}  // namespace quorlin::testing
