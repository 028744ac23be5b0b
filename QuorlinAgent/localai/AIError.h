#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "QuorlinAgent/localai/AITask.h"

namespace quorlin::localai {

// The domain of a tool's argument error about an AI request.
inline constexpr const char* kAIErrorDomain = "AIError";

// The failure of an AI request; thrown by the providers and the registry. Every case carries one
// payload: the task for unsupportedTask, a complete message for the others (a provider's
// messages start with its own tag and ": ", the registry's unavailable reason is a sentence).
//
// Its description (what()) is its textual form: the case name and the payload in parentheses,
// a text payload as a quoted literal, e.g. transport("ollama_text: HTTP 500"). A tool that
// reports the failure to an MCP client and the call log's line both show that form.
class AIError : public std::exception {
 public:
  enum class Kind { unsupportedTask, providerUnavailable, transport, decoding, notYetImplemented };

  static AIError unsupportedTask(AITask task);
  static AIError providerUnavailable(std::string message);
  static AIError transport(std::string message);
  static AIError decoding(std::string message);
  static AIError notYetImplemented(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The task of unsupportedTask; parse for every other case.
  AITask task() const noexcept { return task_; }
  // The text payload; empty for unsupportedTask.
  const std::string& message() const noexcept { return message_; }
  const std::string& textualForm() const noexcept { return textualForm_; }
  const char* what() const noexcept override { return textualForm_.c_str(); }

  // Same case, equal payloads.
  bool operator==(const AIError& other) const noexcept {
    return kind_ == other.kind_ && task_ == other.task_ && message_ == other.message_;
  }

 private:
  AIError(Kind kind, AITask task, std::string message);
  Kind kind_;
  AITask task_;
  std::string message_;
  std::string textualForm_;
};

std::string_view caseName(AIError::Kind kind);

// The text as a double-quoted literal: `"` and `\` get a backslash, line feed, carriage return
// and tab are written \n, \r and \t, every other control character (C0, DEL, C1) and the
// Unicode line and paragraph separators \u followed by four hex digits. Outside text (a
// service's error, a server's body, a program's standard error) thus stays on one line and
// cannot end the quotation early.
std::string quotedLiteral(std::string_view text);

// The textual form of any failure a provider lets through: an AIError's own form, the
// description of any other exception.
std::string textualForm(const std::exception_ptr& error);

}  // namespace quorlin::localai
