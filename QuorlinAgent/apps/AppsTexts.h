#pragma once

#include <string_view>

// Every text of the update side that users read or the diagnostic log records, word for word.
// The installer's errors use the typographic apostrophe (U+2019), the revert's own texts the
// ASCII one; the ellipsis is always U+2026.
namespace quorlin::apps::texts {

// Progress of an install or revert.
inline constexpr std::string_view kDownloading = "Downloading\u2026 ";
inline constexpr std::string_view kOpeningImage = "Opening image\u2026";
inline constexpr std::string_view kInstalling = "Installing\u2026";
inline constexpr std::string_view kFinishing = "Finishing\u2026";

// The installer's errors.
inline constexpr std::string_view kDownloadFailed = "Download failed (HTTP ";  // + status + ")."
inline constexpr std::string_view kMountFailed = "Couldn\u2019t open the disk image: ";
inline constexpr std::string_view kCopyFailed = "Couldn\u2019t move the app into Applications: ";
inline constexpr std::string_view kAppNotFound = "The downloaded image didn\u2019t contain the app.";
inline constexpr std::string_view kNotVerified = "The downloaded image couldn\u2019t be verified: ";

// The revert manager.
inline constexpr std::string_view kQuitFirstPrefix = "Quit ";
inline constexpr std::string_view kQuitFirstSuffix = " first, then try Revert again.";
inline constexpr std::string_view kNoDownloadLink = "Couldn't build a download link for ";
inline constexpr std::string_view kRelaunchFailedPrefix = "Reverted, but couldn't relaunch: ";
inline constexpr std::string_view kRelaunchFailedSuffix = ". Quit and reopen Quorlin manually.";

// Notices of new builds.
inline constexpr std::string_view kNoticeTitleSuffix = " is available";
inline constexpr std::string_view kNoticeBody = "Open the Quorlin menu bar icon to update.";
inline constexpr std::string_view kNotAuthorized = "[UpdateNotifier] notifications not authorized \u2014 badge only";
inline constexpr std::string_view kAddFailed = "[UpdateNotifier] add failed: ";

// The agent's own updates.
inline constexpr std::string_view kUpdaterStarted = "[QuorlinAgent.Updater] updater started; feed: ";
inline constexpr std::string_view kUpdaterNotStarted =
    "[QuorlinAgent.Updater] feed URL missing or placeholder \u2014 updater not started";
inline constexpr std::string_view kCheckIgnored =
    "[QuorlinAgent.Updater] the updater cannot check right now \u2014 request ignored";
inline constexpr std::string_view kNoFeedURL = "<no feed URL>";

// The one-time consent.
inline constexpr std::string_view kConsentMessage = "Quorlin keeps itself up to date";
inline constexpr std::string_view kConsentInformative =
    "The menu-bar agent installs its own updates automatically so fixes reach you without clicks. You can turn "
    "this off now or any time in Settings \u2192 Apps. Lumtara and Gravellion always ask before updating.";
inline constexpr std::string_view kConsentKeep = "Keep Automatic Updates";
inline constexpr std::string_view kConsentTurnOff = "Turn Off";
inline constexpr std::string_view kConsentLogPrefix = "[UpdateConsent] auto-updates ";

}  // namespace quorlin::apps::texts
