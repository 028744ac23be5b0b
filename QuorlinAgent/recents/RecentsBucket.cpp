/*
 * Sorts recent items into day groups in local time. localParts turns a Date into calendar fields
 * with localtime_r. kindOf picks a group from the same-day test, the two-hour window and the week
 * mark, and group() collects the sorted items into one list per kind.
 */
#include "QuorlinAgent/recents/RecentsBucket.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace quorlin::recents::RecentsBucket {
namespace {

using platform::Date;

// 7200 seconds, that is two hours.
constexpr auto kTodayWindow = std::chrono::seconds(7200);

// Sub-second parts are dropped before conversion; a failed conversion gives nothing.
std::optional<std::tm> localParts(Date date) {
  std::time_t time = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm parts{};
  if (!localtime_r(&time, &parts)) return std::nullopt;
  return parts;
}

// If either date cannot be converted, they do not count as the same day.
bool sameLocalDay(Date a, Date b) {
  auto first = localParts(a);
  auto second = localParts(b);
  return first && second && first->tm_year == second->tm_year && first->tm_yday == second->tm_yday;
}

Kind kindOf(Date updatedAt, Date now, const std::optional<Date>& mark) {
  // Example: with now at 15:00, an item at 13:30 is 5400 s old and is today, while one at 12:00 is
  // 10800 s old and is earlierToday. A later time on the same day gives a negative gap and is
  // today.
  if (sameLocalDay(updatedAt, now)) return now - updatedAt <= kTodayWindow ? Kind::today : Kind::earlierToday;
  if (!mark) return Kind::older;
  // Without a week mark, every item not from today counts as older.
  return updatedAt >= *mark ? Kind::thisWeek : Kind::older;
}

}  // namespace

std::string_view rawValue(Kind kind) {
  switch (kind) {
    case Kind::today:
      return "today";
    case Kind::earlierToday:
      return "earlierToday";
    case Kind::thisWeek:
      return "thisWeek";
    case Kind::older:
      return "older";
  }
  // This covers a Kind value outside the four cases.
  return "older";
}

std::optional<Kind> kindFromRawValue(std::string_view text) {
  for (Kind kind : kAllKinds) {
    if (rawValue(kind) == text) return kind;
  }
  return std::nullopt;
}

std::optional<Date> weekMark(Date now) {
  auto parts = localParts(now);
  if (!parts) return std::nullopt;
  // mktime normalizes a day below 1. For example, 3 March becomes day -4 and comes back as 24
  // February in a non-leap year.
  parts->tm_mday -= 7;
  // Let mktime decide whether daylight saving time is in force seven days earlier.
  parts->tm_isdst = -1;
  std::time_t mark = std::mktime(&*parts);
  if (mark == static_cast<std::time_t>(-1)) return std::nullopt;
  // The seconds were floored for localtime, so the fraction of `now` is added back to the mark.
  auto fraction = now - std::chrono::floor<std::chrono::seconds>(now);
  return std::chrono::system_clock::from_time_t(mark) + fraction;
}

std::vector<Group> group(const std::vector<RecentItem>& items, Date now) {
  std::vector<RecentItem> sorted = items;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RecentItem& a, const RecentItem& b) { return a.updatedAt > b.updatedAt; });
  auto mark = weekMark(now);
  // The array slot is the enum's value, which matches its position in kAllKinds.
  std::array<std::vector<RecentItem>, kAllKinds.size()> byKind;
  for (auto& item : sorted)
    byKind[static_cast<std::size_t>(kindOf(item.updatedAt, now, mark))].push_back(std::move(item));
  std::vector<Group> groups;
  for (Kind kind : kAllKinds) {
    auto& list = byKind[static_cast<std::size_t>(kind)];
    // Kinds with no items produce no group.
    if (!list.empty()) groups.push_back({kind, std::move(list)});
  }
  return groups;
}

}  // namespace quorlin::recents::RecentsBucket
