#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/recents/RecentItem.h"

namespace quorlin::recents {

// The day groups of the panel's recent items, in the user's time zone as the C library knows it
// (TZ, else /etc/localtime). Pure: safe on any thread; nothing is cached, so items move from
// today to earlierToday the next time the groups are computed.
namespace RecentsBucket {

enum class Kind { today, earlierToday, thisWeek, older };

inline constexpr std::array<Kind, 4> kAllKinds{Kind::today, Kind::earlierToday, Kind::thisWeek, Kind::older};

// "today", "earlierToday", "thisWeek", "older".
std::string_view rawValue(Kind kind);
std::optional<Kind> kindFromRawValue(std::string_view text);

struct Group {
  Kind bucket;
  std::vector<RecentItem> items;  // newest first, never empty
  bool operator==(const Group&) const = default;
};

// Sorts a copy newest first (stable) and groups it: the same local day as `now` and at most
// 7200 s before it (or later that day) is today, earlier that day earlierToday; otherwise at or
// after the week mark (the same wall-clock time seven calendar days before `now`, so a DST
// change in between does not shift it) thisWeek, before it older. Groups come in the order of
// the kinds, only those with items.
std::vector<Group> group(const std::vector<RecentItem>& items, platform::Date now);

// The week mark of `now`; nothing when the C library cannot produce it.
std::optional<platform::Date> weekMark(platform::Date now);

}  // namespace RecentsBucket
}  // namespace quorlin::recents
