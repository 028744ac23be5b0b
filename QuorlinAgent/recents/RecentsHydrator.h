#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/recents/RecentEntryRow.h"
#include "QuorlinAgent/recents/RecentItem.h"

namespace quorlin::recents {

// Turns recents rows into the items the panel shows: the title of each sheet or project from
// its product's local table, and a subtitle telling when that was last updated. The product
// tables are reached through the lookups the owner gives (the sheet by its id, the project by
// the canonical form of its id), so the recents stay apart from the products.
//
// A plain value without state; hydrate() runs on the caller's thread, one lookup per row.
class RecentsHydrator {
 public:
  // The fields of a product row the items use.
  struct ProductRow {
    std::string title;
    platform::Date updatedAt;
  };
  // The product row of an item id, or nothing; throws the database's error.
  using Lookup = std::function<std::optional<ProductRow>(const std::string& id)>;
  // The abbreviated relative phrase of a date; platform::relativeDateTimePhrase from now unless
  // a test gives another.
  using RelativePhrase = std::function<std::string(platform::Date)>;

  RecentsHydrator(Lookup sheet, Lookup project, RelativePhrase phrase = {});

  // One item per row whose app is exactly "gravellion" or "lumtara", in row order; other rows
  // are dropped silently. The item keeps the row's entity id and its opened_at as updatedAt; a
  // missing product row gives the id as title and "Loading…". A failed lookup is thrown and
  // nothing is returned.
  std::vector<RecentItem> hydrate(const std::vector<RecentEntryRow>& rows) const;

  // "Sheet · updated <phrase>" and "Project · updated <phrase>".
  std::string sheetSubtitle(const ProductRow& sheet) const;
  std::string projectSubtitle(const ProductRow& project) const;

 private:
  Lookup sheet_;
  Lookup project_;
  RelativePhrase phrase_;
};

}  // namespace quorlin::recents
