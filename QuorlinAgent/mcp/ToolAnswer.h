#pragma once

#include <optional>
#include <string>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

// What a tool's handler answers: the object the client receives as the tool's result. A handler
// gives it as a value, or, when its answer is a long list read straight from rows, as the text
// the agent's JSON writer writes for that object, so that no value is built only to be written.
// Either way the client receives the same bytes.
class ToolAnswer {
 public:
  // Every handler that builds its object returns it as it is.
  ToolAnswer(platform::Json object) : object_(std::move(object)) {}  // NOLINT(google-explicit-constructor)

  // `writtenObject` is the writer's text of an object (valid UTF-8, keys in the writer's order,
  // "/" written as "\/") that is not a pass-through content result.
  static ToolAnswer written(std::string writtenObject);

  // The object as a value; a written answer is read back from its text.
  platform::Json object() const;
  // The object as the handler gave it, without a copy: null for a written answer.
  const platform::Json& value() const { return object_; }
  // The writer's text, for a written answer.
  const std::optional<std::string>& writtenObject() const { return written_; }

 private:
  ToolAnswer() = default;  // NOLINT(bugprone-exception-escape): a null JSON value allocates nothing

  platform::Json object_;
  std::optional<std::string> written_;
};

}  // namespace quorlin::mcp
