/*
 * Each factory fills one member, and object() reads a written answer back, so callers get a value
 * however it was given.
 */
#include "QuorlinAgent/mcp/ToolAnswer.h"

namespace quorlin::mcp {

ToolAnswer ToolAnswer::written(std::string writtenObject) {
  ToolAnswer answer;
  answer.written_ = std::move(writtenObject);
  return answer;
}

ToolAnswer ToolAnswer::content(platform::Json items) {
  ToolAnswer answer;
  answer.content_ = std::move(items);
  return answer;
}

platform::Json ToolAnswer::object() const { return written_ ? platform::readJson(*written_) : object_; }

}  // namespace quorlin::mcp
