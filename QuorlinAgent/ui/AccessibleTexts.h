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
// The controls of an update row, which show nothing of the application (%1) they act on, so that
// rows side by side are told apart: its release notes (of version %2), the product's button that
// opens it to update itself, and the "⋯" menu, which shows only its dots.
inline constexpr const char* kWhatsNew = "What's New in %1 %2";
inline constexpr const char* kOpenToUpdate = "Open %1 to Update";
inline constexpr const char* kUpdateOptions = "More update options for %1";
// The update window's release notes, a stop of the keyboard's with no label of its own.
inline constexpr const char* kReleaseNotes = "Release notes";
// The "Revert…" of each installed application's row (%1) on the Apps tab, the menu of its older
// releases: every row's button shows the same word.
inline constexpr const char* kRevertMenu = "Revert %1\u2026";

}  // namespace quorlin::ui::AccessibleTexts
