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
      result.tooltip = state.status.problem;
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
      result.version = item->shortVersion;
      result.versionTooltip = "Installed: " + state.installedShortVersion;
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

std::string checkResult(const std::vector<AppUpdateState>& states) {
  int found = 0;
  std::vector<std::string> unchecked;
  for (const auto& state : states) {
    switch (state.status.kind) {
      case UpdateStatus::Kind::available:
      case UpdateStatus::Kind::availableInStore:
        ++found;
        break;
      case UpdateStatus::Kind::unknown:
        unchecked.emplace_back(displayName(state.app));
        break;
      case UpdateStatus::Kind::upToDate:
        break;
    }
  }
  std::string result;
  if (found > 0) result = std::to_string(found) + (found == 1 ? " update found" : " updates found");
  if (!unchecked.empty()) {
    std::string names;
    for (std::size_t i = 0; i < unchecked.size(); ++i) {
      if (i > 0) names += i + 1 == unchecked.size() ? " and " : ", ";
      names += unchecked[i];
    }
    result += (result.empty() ? std::string(kCouldNotCheck) : "; couldn\u2019t check ") + names;
  }
  return result.empty() ? kEverythingUpToDate : result;
}

}  // namespace quorlin::apps::UpdateListRows
