/*
 * Turns recents rows into panel items. Each row's app chooses either the sheet lookup or the
 * project lookup. A row with no matching product keeps placeholder text, and a found product sets
 * the title and a subtitle built from a prefix and the relative phrase of its update time.
 */
#include "QuorlinAgent/recents/RecentsHydrator.h"

#include "QuorlinAgent/platform/RelativeDateTime.h"

namespace quorlin::recents {
namespace {

// Texts the panel shows, word for word: a middle dot between blanks, a single ellipsis.
constexpr const char* kSheetPrefix = "Sheet \u00B7 updated ";
constexpr const char* kProjectPrefix = "Project \u00B7 updated ";
constexpr const char* kLoading = "Loading\u2026";

}  // namespace

RecentsHydrator::RecentsHydrator(Lookup sheet, Lookup project, RelativePhrase phrase)
    : sheet_(std::move(sheet)), project_(std::move(project)), phrase_(std::move(phrase)) {
  // When no phrase is given, one relative to the system clock is used.
  if (!phrase_) {
    // The current time is taken at each subtitle.
    phrase_ = [](platform::Date date) { return platform::relativeDateTimePhrase(date, platform::systemNow()); };
  }
}

std::string RecentsHydrator::sheetSubtitle(const ProductRow& sheet) const {
  return kSheetPrefix + phrase_(sheet.updatedAt);
}

std::string RecentsHydrator::projectSubtitle(const ProductRow& project) const {
  return kProjectPrefix + phrase_(project.updatedAt);
}

std::vector<RecentItem> RecentsHydrator::hydrate(const std::vector<RecentEntryRow>& rows) const {
  std::vector<RecentItem> items;
  for (const auto& row : rows) {
    auto app = quorlinAppFromRawValue(row.app);
    // Rows whose app text is not exactly one of the two products are skipped.
    if (!app) continue;
    bool isSheet = *app == QuorlinApp::gravellion;
    // A gravellion row goes to the sheet lookup; any lumtara row goes to the project lookup.
    auto product = isSheet ? sheet_(row.entityID) : project_(row.entityID);
    // The placeholders are the entity id as title and "Loading…" as subtitle. updatedAt is the
    // row's opened_at even when a product is found; only the product's update time goes into the
    // subtitle.
    RecentItem item{row.entityID, *app, row.entityID, kLoading, row.openedAt};
    if (product) {
      item.title = product->title;
      item.subtitle = isSheet ? sheetSubtitle(*product) : projectSubtitle(*product);
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace quorlin::recents
