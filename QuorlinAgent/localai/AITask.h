#pragma once

#include <optional>
#include <set>
#include <string_view>

namespace quorlin::localai {

// The four kinds of AI request, in declaration order. The raw value of each is its name.
enum class AITask { parse, generate, vision, embed };

// What a provider can do, in declaration order. The raw value of each is its name.
enum class AICapability { textGenerate, visionAnalyze, embed };

std::string_view rawValue(AITask task);
std::string_view rawValue(AICapability capability);

// Exact, case-sensitive match of a raw value; nothing for any other text.
std::optional<AITask> aiTaskFromRawValue(std::string_view text);
std::optional<AICapability> aiCapabilityFromRawValue(std::string_view text);

// textGenerate serves parse and generate, visionAnalyze serves vision, embed serves embed.
bool canHandle(AICapability capability, AITask task);
// Whether some capability of the set serves the task; false for an empty set. The registry and
// every provider decide by this rule whether a provider runs a task.
bool supports(const std::set<AICapability>& capabilities, AITask task);

}  // namespace quorlin::localai
