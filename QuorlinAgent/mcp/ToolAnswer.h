#pragma once

#include <optional>
#include <string>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

// What a tool's handler answers. Mostly an object, which the client receives as the JSON text of
// the result's one text item: given as a value, or, when it is a long list read straight from
// rows, as the text the agent's JSON writer writes for that object, so that no value is built
// only to be written; either way the client receives the same bytes. An answer that is more
// than text (a picture) gives the result's content items themselves.
class ToolAnswer {
 public:
  // Every handler that builds its object returns it as it is.
  ToolAnswer(platform::Json object) : object_(std::move(object)) {}  // NOLINT(google-explicit-constructor)

  // `writtenObject` is the writer's text of an object (valid UTF-8, keys in the writer's order,
  // "/" written as "\/").
  static ToolAnswer written(std::string writtenObject);
  // The result's "content" as it stands: a non-empty array of content items, each an object
  // with a text "type" ({"type": "text", "text": …}, {"type": "image", "data": …, "mimeType": …}).
  static ToolAnswer content(platform::Json items);

  // The object as a value; a written answer is read back from its text; null for content items.
  platform::Json object() const;
  // The object as the handler gave it, without a copy: null for a written answer or content items.
  const platform::Json& value() const { return object_; }
  // The writer's text, for a written answer.
  const std::optional<std::string>& writtenObject() const { return written_; }
  // The content items, for an answer given as such.
  const std::optional<platform::Json>& contentItems() const { return content_; }

 private:
  ToolAnswer() = default;  // NOLINT(bugprone-exception-escape): a null JSON value allocates nothing

  platform::Json object_;
  std::optional<std::string> written_;
  std::optional<platform::Json> content_;
};

}  // namespace quorlin::mcp
