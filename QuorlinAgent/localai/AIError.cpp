/*
 * Builds AIError values and their one-line textual forms, such as transport("timed out") or
 * unsupportedTask(vision). The constructor computes the form once, from the kind plus either the
 * task's raw value or the message quoted and escaped. textualForm of an exception_ptr uses that
 * form for an AIError and falls back to platform::describe for any other exception.
 */
#include "QuorlinAgent/localai/AIError.h"

#include <utility>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::localai {

std::string_view caseName(AIError::Kind kind) {
  switch (kind) {
    case AIError::Kind::unsupportedTask:
      return "unsupportedTask";
    case AIError::Kind::providerUnavailable:
      return "providerUnavailable";
    case AIError::Kind::transport:
      return "transport";
    case AIError::Kind::decoding:
      return "decoding";
    case AIError::Kind::notYetImplemented:
      return "notYetImplemented";
  }
  // This is reached only for a value outside the enumerators, which gets an empty name.
  return "";
}

std::string quotedLiteral(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (char c : text) {
    // Quotes and backslashes are escaped before control characters are, so a message a"b\c renders
    // as "a\"b\\c".
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\"" + platform::escapedControlCharacters(escaped) + "\"";
}

AIError::AIError(Kind kind, AITask task, std::string message) : kind_(kind), task_(task), message_(std::move(message)) {
  textualForm_ = std::string(caseName(kind_)) + "(" +
                 (kind_ == Kind::unsupportedTask ? std::string(rawValue(task_)) : quotedLiteral(message_)) + ")";
}

AIError AIError::unsupportedTask(AITask task) { return AIError(Kind::unsupportedTask, task, {}); }
AIError AIError::providerUnavailable(std::string message) {
  // The message-only kinds all store AITask::parse, which does not appear in their textual form.
  return AIError(Kind::providerUnavailable, AITask::parse, std::move(message));
}
AIError AIError::transport(std::string message) { return AIError(Kind::transport, AITask::parse, std::move(message)); }
AIError AIError::decoding(std::string message) { return AIError(Kind::decoding, AITask::parse, std::move(message)); }
AIError AIError::notYetImplemented(std::string message) {
  return AIError(Kind::notYetImplemented, AITask::parse, std::move(message));
}

std::string textualForm(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the exception's type is recovered from the pointer.
    std::rethrow_exception(error);
  } catch (const AIError& aiError) {
    return aiError.textualForm();
  } catch (...) {
    // Inside the catch-all, current_exception is the same exception, and it is passed on to
    // platform::describe.
    return platform::describe(std::current_exception());
  }
}

}  // namespace quorlin::localai
