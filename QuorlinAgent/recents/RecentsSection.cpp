/*
 * Turns the recents view model into what the tray section draws, and carries its chip, clear and
 * open actions. content takes the model's filtered day groups at the given time, trims them and
 * picks the empty text.
 */
#include "QuorlinAgent/recents/RecentsSection.h"

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::recents::RecentsSection {

std::string_view heading(RecentsBucket::Kind kind) {
  switch (kind) {
    case RecentsBucket::Kind::today:
      return "Today";
    case RecentsBucket::Kind::earlierToday:
      return "Earlier today";
    case RecentsBucket::Kind::thisWeek:
      return "This week";
    case RecentsBucket::Kind::older:
      return "Older";
  }
  // Reached only for a value outside the four listed cases.
  return "Older";
}

std::string_view rowSymbol(QuorlinApp app) { return app == QuorlinApp::lumtara ? "film.stack" : "checklist"; }

Content content(const RecentsViewModel& model, platform::Date now) {
  Content result;
  result.groups = model.groups(now);
  for (auto& group : result.groups) {
    // For example, a group of 11 items keeps its first 8.
    if (group.items.size() > kRowsPerGroup) group.items.resize(kRowsPerGroup);
  }
  if (result.groups.empty()) {
    // The groups are already filtered, so a signed-in user whose filter hides every item also sees
    // "Nothing yet".
    result.emptyText = model.currentUserID() ? kNothingYet : kSignInToSee;
  } else {
    result.showsClear = true;
  }
  return result;
}

bool chipSelected(const std::optional<QuorlinApp>& filter, const std::optional<QuorlinApp>& chip) {
  return filter == chip;
}

std::optional<QuorlinApp> filterAfterPressing(const std::optional<QuorlinApp>& filter,
                                              const std::optional<QuorlinApp>& chip) {
  // With the filter on Lumtara, pressing Lumtara gives no filter and pressing Gravellion gives
  // Gravellion.
  if (!chip || filter == chip) return std::nullopt;
  return chip;
}

void clearRecents(const RecentsViewModel& model, const platform::LogFunction& log) {
  const auto& userID = model.currentUserID();
  if (!userID) return;
  try {
    model.recents().clear(*userID);
  } catch (...) {
    if (log) log("RecentsSection: clear failed: " + platform::describe(std::current_exception()));
  }
}

std::string openLink(const RecentItem& item) {
  if (auto link = item.deepLinkURL()) return *link;
  return std::string(rawValue(item.app)) + "://home";
}

}  // namespace quorlin::recents::RecentsSection
