#pragma once

#include <string>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara::testing {

// One tools/call of a table of argument rules, made on a fresh scene "S": either the result the
// tool answers (new upper- or lower-case UUIDs in it written "<uuid>") and, when `stored` is an
// object, the keys the row `storedID` then holds in its document; or a refusal, `code` with the
// whole `message`, or for -32602 the path the message names first. A refused call stores nothing.
struct ArgumentRow {
  std::string what;
  std::string tool;
  platform::Json arguments;
  platform::Json result;  // null for a refusal
  platform::Json stored = nullptr;
  std::string storedID = "S";
  long long code = 0;
  std::string message;
};

// The refusal of the argument check, naming `path`.
inline ArgumentRow strictRow(std::string what, std::string tool, platform::Json arguments, std::string path) {
  return {std::move(what), std::move(tool), std::move(arguments), nullptr, nullptr, "S", -32602, std::move(path)};
}

// A refusal of the tool itself, with its own text.
inline ArgumentRow toolRefusal(std::string what, std::string tool, platform::Json arguments, std::string message) {
  return {std::move(what), std::move(tool), std::move(arguments), nullptr, nullptr, "S", -32603, std::move(message)};
}

}  // namespace quorlin::lumtara::testing
