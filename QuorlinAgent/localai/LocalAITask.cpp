/*
 * Maps each LocalAITask to its stored key, its title and its subtitle, and turns a stored key back
 * into a task by trying each of the three tasks in turn.
 */
#include "QuorlinAgent/localai/LocalAITask.h"

namespace quorlin::localai {

std::string_view rawValue(LocalAITask task) {
  switch (task) {
    case LocalAITask::vision:
      return "vision";
    case LocalAITask::parse:
      return "parse";
    case LocalAITask::generate:
      return "generate";
  }
  // Reached only for a value outside the enum's cases, such as one cast from an integer; no task's
  // raw value is empty, so this text never maps back to a task.
  return "";
}

std::string_view title(LocalAITask task) {
  switch (task) {
    case LocalAITask::vision:
      return "Vision";
    case LocalAITask::parse:
      return "Parse";
    case LocalAITask::generate:
      return "Generate";
  }
  return "";
}

std::string_view subtitle(LocalAITask task) {
  switch (task) {
    case LocalAITask::vision:
      return "Image / diagram understanding";
    case LocalAITask::parse:
      return "Structured extraction (scripts, lists)";
    case LocalAITask::generate:
      return "Free-form generation";
  }
  return "";
}

std::optional<LocalAITask> localAITaskFromRawValue(std::string_view text) {
  for (auto task : kAllLocalAITasks)
    if (rawValue(task) == text) return task;
  return std::nullopt;
}

}  // namespace quorlin::localai
