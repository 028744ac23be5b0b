#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/apps/UpdateHub.h"

namespace quorlin::apps {

// What the tray panel's update list and its check button show of the update hub: one row per
// state in the hub's order, and the texts of each status. Pure; the views call the hub, the
// updater controller and AppLinks for the actions.
namespace UpdateListRows {

inline constexpr const char* kHeader = "Updates";
inline constexpr const char* kUpToDate = "Up to date";
inline constexpr const char* kUnknown = "\u2014";
inline constexpr const char* kStoreSuffix = " in TestFlight or App Store";
inline constexpr const char* kStoreTooltip = "This copy came from TestFlight or the App Store, so it updates there.";
inline constexpr const char* kWhatsNew = "What's New";
inline constexpr const char* kUpdateAgent = "Update\u2026";
inline constexpr const char* kOpenToUpdate = "Open to Update";
inline constexpr const char* kCheck = "Check for Updates\u2026";
inline constexpr const char* kChecking = "Checking\u2026";
inline constexpr const char* kEverythingUpToDate = "Everything is up to date";
inline constexpr const char* kCouldNotCheck = "Couldn\u2019t check ";

struct Row {
  UpdatableApp app;
  std::string name;  // "Quorlin", "Lumtara", "Gravellion"
  // The version the row is about: the offered short version when an update is available (the
  // installed one is in versionTooltip), else the installed short version as it stands.
  std::string version;
  std::optional<std::string> versionTooltip;
  // The status text ("Up to date", "—", "<version> in TestFlight or App Store"); nothing when
  // an update is available.
  std::optional<std::string> statusText;
  bool tertiary = false;               // "—" is drawn fainter
  std::optional<std::string> tooltip;  // the store's note, or why the state is unknown
  // Available: the button ("Update…" on the agent's row, "Open to Update" on a product's), the
  // menu entry "Skip <short version>", the build it skips, and "What's New" when the feed gave an
  // http or https link. Any other link (file:, a product's or our own scheme) is no link: the
  // feed is not trusted to make the agent open local files or other programs.
  std::optional<std::string> buttonTitle;
  std::optional<std::string> skipTitle;
  std::int64_t skipBuild = 0;
  std::optional<std::string> whatsNewLink;
  bool operator==(const Row&) const = default;
};

Row row(const AppUpdateState& state);
std::vector<Row> rows(const std::vector<AppUpdateState>& states);

// True for an absolute http or https address with a host.
bool isWebLink(std::string_view link);

// The check button: "Checking…" (disabled) while the hub checks, else "Check for Updates…".
std::string checkTitle(bool isChecking);

// What a check the user asked for found, from the states it left: the updates found ("1 update
// found", "2 updates found"), the applications whose state is unknown ("Couldn't check Lumtara",
// "Couldn't check Lumtara and Gravellion"), both joined ("1 update found; couldn't check Lumtara"),
// or "Everything is up to date".
std::string checkResult(const std::vector<AppUpdateState>& states);

}  // namespace UpdateListRows
}  // namespace quorlin::apps
