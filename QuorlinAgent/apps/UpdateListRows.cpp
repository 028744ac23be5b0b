#include "QuorlinAgent/apps/UpdateListRows.h"

#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::apps::UpdateListRows {

bool isWebLink(std::string_view link) {
  if (!platform::isURLText(link)) return false;
  auto parts = platform::urlParts(link);
  if (!parts.scheme || !parts.host || parts.host->empty()) return false;
  return platform::equalsIgnoringASCIICase(*parts.scheme, "https") ||
         platform::equalsIgnoringASCIICase(*parts.scheme, "http");
}

Row row(const AppUpdateState& state) {
  Row result;
  result.app = state.app;
  result.name = std::string(displayName(state.app));
  result.version = state.installedShortVersion;
  const auto& item = state.status.item;
  switch (state.status.kind) {
    case UpdateStatus::Kind::upToDate:
      result.statusText = kUpToDate;
      break;
    case UpdateStatus::Kind::unknown:
      result.statusText = kUnknown;
      result.tertiary = true;
      break;
    case UpdateStatus::Kind::availableInStore:
      result.statusText = (item ? item->shortVersion : std::string()) + kStoreSuffix;
      result.tooltip = kStoreTooltip;
      break;
    case UpdateStatus::Kind::available:
      if (!item) {
        result.statusText = kUnknown;
        result.tertiary = true;
        break;
      }
      result.buttonTitle = state.app == UpdatableApp::agent ? kUpdateAgent : kOpenToUpdate;
      result.skipTitle = "Skip " + item->shortVersion;
      result.skipBuild = item->build;
      if (item->releaseNotesLink && isWebLink(*item->releaseNotesLink)) result.whatsNewLink = item->releaseNotesLink;
      break;
  }
  return result;
}

std::vector<Row> rows(const std::vector<AppUpdateState>& states) {
  std::vector<Row> result;
  result.reserve(states.size());
  for (const auto& state : states) result.push_back(row(state));
  return result;
}

std::string checkTitle(bool isChecking) { return isChecking ? kChecking : kCheck; }

}  // namespace quorlin::apps::UpdateListRows
