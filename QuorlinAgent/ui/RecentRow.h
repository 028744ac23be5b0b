#pragma once

#include <QPushButton>

#include "QuorlinAgent/recents/RecentItem.h"

namespace quorlin::ui {

// One row of the panel's recents, found by "recentRow.<id>": the product's symbol, the item's
// title and its subtitle, each cut short with an ellipsis at the panel's width; announced by the
// title. Pressing it is the caller's to answer.
QPushButton* makeRecentRow(const recents::RecentItem& item);

}  // namespace quorlin::ui
