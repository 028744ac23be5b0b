#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/recents/RecentsViewModel.h"

namespace quorlin::recents {

// What the tray panel's recents section shows of the recents view model, and its actions. Pure
// functions of the model and the time; the actions run on the main thread.
namespace RecentsSection {

inline constexpr const char* kHeader = "Recent";
inline constexpr const char* kAll = "All";
inline constexpr const char* kClear = "Clear recents";
inline constexpr const char* kNothingYet = "Nothing yet";
inline constexpr const char* kSignInToSee = "Sign in to see recents";
// Rows shown per day group.
inline constexpr std::size_t kRowsPerGroup = 8;

// "Today", "Earlier today", "This week", "Older".
std::string_view heading(RecentsBucket::Kind kind);
// "checklist" for a Gravellion item, "film.stack" for a Lumtara one.
std::string_view rowSymbol(QuorlinApp app);

struct Content {
  // The groups with at most kRowsPerGroup items each.
  std::vector<RecentsBucket::Group> groups;
  // "Nothing yet" or "Sign in to see recents" when there is no group.
  std::optional<std::string> emptyText;
  bool showsClear = false;
};
Content content(const RecentsViewModel& model, platform::Date now);

// The chips: nothing stands for "All".
bool chipSelected(const std::optional<QuorlinApp>& filter, const std::optional<QuorlinApp>& chip);
// "All" clears the filter; a product chip selects its product, or clears it when selected.
std::optional<QuorlinApp> filterAfterPressing(const std::optional<QuorlinApp>& filter,
                                              const std::optional<QuorlinApp>& chip);

// Deletes every recents row of the current user, whatever the filter; signed out, nothing. A
// failure is logged and nothing else: the list stays, and the model reloads itself on the
// store's change notice after a success.
void clearRecents(const RecentsViewModel& model, const platform::LogFunction& log);

// The item's deep link, or the product's home link "<scheme>://home" when none can be formed.
std::string openLink(const RecentItem& item);

}  // namespace RecentsSection
}  // namespace quorlin::recents
