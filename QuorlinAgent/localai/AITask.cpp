/*
 * Maps the task and capability enums to and from their names and decides which capability serves
 * which task. The two FromRawValue functions invert rawValue() by trying every enumerator in
 * declaration order, and supports() applies canHandle() across a set.
 */
#include "QuorlinAgent/localai/AITask.h"

#include <algorithm>

namespace quorlin::localai {

std::string_view rawValue(AITask task) {
  switch (task) {
    case AITask::parse:
      return "parse";
    case AITask::generate:
      return "generate";
    case AITask::vision:
      return "vision";
    case AITask::embed:
      return "embed";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer; such
  // a value has no name.
  return "";
}

std::string_view rawValue(AICapability capability) {
  switch (capability) {
    case AICapability::textGenerate:
      return "textGenerate";
    case AICapability::visionAnalyze:
      return "visionAnalyze";
    case AICapability::embed:
      return "embed";
  }
  return "";
}

std::optional<AITask> aiTaskFromRawValue(std::string_view text) {
  // A linear scan over the four names. The comparison is exact, so "Parse" or " parse" yields
  // nothing.
  for (auto task : {AITask::parse, AITask::generate, AITask::vision, AITask::embed})
    if (rawValue(task) == text) return task;
  return std::nullopt;
}

std::optional<AICapability> aiCapabilityFromRawValue(std::string_view text) {
  for (auto capability : {AICapability::textGenerate, AICapability::visionAnalyze, AICapability::embed})
    if (rawValue(capability) == text) return capability;
  return std::nullopt;
}

bool canHandle(AICapability capability, AITask task) {
  switch (capability) {
    case AICapability::textGenerate:
      return task == AITask::parse || task == AITask::generate;
    case AICapability::visionAnalyze:
      return task == AITask::vision;
    case AICapability::embed:
      return task == AITask::embed;
  }
  // Only a value outside the three enumerators gets here, and it serves no task.
  return false;
}

bool supports(const std::set<AICapability>& capabilities, AITask task) {
  // any_of over an empty set yields false, so a provider with no capabilities is never chosen to
  // run anything.
  return std::any_of(capabilities.begin(), capabilities.end(),
                     [task](AICapability capability) { return canHandle(capability, task); });
}

}  // namespace quorlin::localai
