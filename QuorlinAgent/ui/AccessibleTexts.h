#pragma once

// The names a screen reader says for the desktop's controls where the text they show does not say
// what they are for, word for word in one place. "%1" and "%2" stand for what the control shows
// or acts on, filled in with QString::arg.
namespace quorlin::ui::AccessibleTexts {

// The MCP tab's two buttons shown as "Copy".
inline constexpr const char* kCopyClientSettings = "Copy client settings";
inline constexpr const char* kCopyToken = "Copy token";
// A Local AI picker, which shows only its pick: the task it is for (%1) and the pick (%2).
inline constexpr const char* kLocalAIPicker = "Model for %1: %2";

}  // namespace quorlin::ui::AccessibleTexts
