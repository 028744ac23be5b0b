#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorlin::localai {

// The tasks a user can assign to a provider in the Local AI tab, in display order. Their raw
// values are the words of the matching AITask cases; embedding is never assignable.
enum class LocalAITask { vision, parse, generate };

inline constexpr std::array<LocalAITask, 3> kAllLocalAITasks{LocalAITask::vision, LocalAITask::parse,
                                                             LocalAITask::generate};

// "vision", "parse", "generate": the key of the task's pick in the preferences.
std::string_view rawValue(LocalAITask task);
// "Vision", "Parse", "Generate".
std::string_view title(LocalAITask task);
// "Image / diagram understanding", "Structured extraction (scripts, lists)", "Free-form generation".
std::string_view subtitle(LocalAITask task);
// Exact, case-sensitive match of the three raw values.
std::optional<LocalAITask> localAITaskFromRawValue(std::string_view text);

}  // namespace quorlin::localai
