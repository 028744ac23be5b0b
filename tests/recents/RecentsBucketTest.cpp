/*
 * Tests for RecentsBucket, which sorts recent items into today, earlierToday, thisWeek and older
 * groups by local wall-clock time relative to a given now. The fixture switches the process time
 * zone to America/New_York for each test and restores it afterwards, so the boundaries can be
 * checked around the March 2025 daylight-saving change. local builds instants from wall-clock
 * fields, and kindOf runs group on a single item to read back its bucket.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "QuorlinAgent/recents/RecentsBucket.h"

using namespace quorlin::recents;
using quorlin::platform::Date;
using RecentsBucket::Kind;

namespace {

// The buckets follow the local time zone; these tests run in one with daylight saving time
// (New York: clocks went forward on 2025-03-09 at 02:00).
class RecentsBucketTest : public ::testing::Test {
 protected:
  // The zone is set and put back while no other thread runs.
  RecentsBucketTest() {
    // Remembers whether TZ was set at all, so the destructor can either restore the old value or
    // unset the variable.
    if (const char* tz = std::getenv("TZ")) saved = tz;
    setenv("TZ", "America/New_York", 1);  // NOLINT(concurrency-mt-unsafe)
    // tzset makes the C library pick up the new TZ before mktime is used.
    tzset();
  }
  ~RecentsBucketTest() override {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    }
    tzset();
  }

  // A local wall-clock time.
  static Date local(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date.
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
  }
  static RecentItem item(const std::string& id, Date at) { return {id, QuorlinApp::gravellion, id, "", at}; }
  static Kind kindOf(Date at, Date now) {
    auto groups = RecentsBucket::group({item("x", at)}, now);
    EXPECT_EQ(groups.size(), 1u);
    // older is only a fallback so the test can go on after the size check has failed.
    return groups.empty() ? Kind::older : groups[0].bucket;
  }

  std::optional<std::string> saved;
};

TEST_F(RecentsBucketTest, EveryBoundary) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    Date at;
    Date now;
    Kind kind;
  };
  Date afternoon = local(2025, 3, 12, 15, 0);
  Date justAfterMidnight = local(2025, 3, 12, 0, 10);
  Date noon = local(2025, 3, 20, 12, 0);
  const Case cases[] = {
      {"two hours before, same day", local(2025, 3, 12, 13, 0), afternoon, Kind::today},
      {"a second more", local(2025, 3, 12, 12, 59, 59), afternoon, Kind::earlierToday},
      {"early the same day", local(2025, 3, 12, 0, 0), afternoon, Kind::earlierToday},
      {"later the same day", local(2025, 3, 12, 23, 0), afternoon, Kind::today},
      {"tomorrow", local(2025, 3, 13, 10, 0), afternoon, Kind::thisWeek},
      {"23:50 yesterday seen at 00:10", local(2025, 3, 11, 23, 50), justAfterMidnight, Kind::thisWeek},
      {"00:05 seen at 00:10", local(2025, 3, 12, 0, 5), justAfterMidnight, Kind::today},
      {"exactly seven days before", local(2025, 3, 13, 12, 0), noon, Kind::thisWeek},
      {"a second before that", local(2025, 3, 13, 12, 0) - seconds(1), noon, Kind::older},
      {"a month before", local(2025, 2, 20, 12, 0), noon, Kind::older},
      // Across the change, the mark is 12:00 EST on the 5th, 169 hours before 12:00 EDT on the 12th.
      {"the mark across the change", local(2025, 3, 5, 12, 0), local(2025, 3, 12, 12, 0), Kind::thisWeek},
      {"within 168 hours but before the mark", local(2025, 3, 5, 11, 30), local(2025, 3, 12, 12, 0), Kind::older},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.at, c.now), c.kind) << c.name;
  EXPECT_EQ(*RecentsBucket::weekMark(local(2025, 3, 12, 12, 0)), local(2025, 3, 5, 12, 0));
  // The clocks went forward in this week, so it is only 167 hours long; the mark comes from the
  // wall clock, not from subtracting a fixed 168 hours.
  EXPECT_EQ(local(2025, 3, 12, 12, 0) - local(2025, 3, 5, 12, 0), std::chrono::hours(167));
}

TEST_F(RecentsBucketTest, GroupsComeInKindOrderNewestFirstAndStable) {
  Date now = local(2025, 3, 20, 12, 0);
  // No items give no groups.
  EXPECT_TRUE(RecentsBucket::group({}, now).empty());

  auto month = item("month", local(2025, 2, 20, 12, 0));
  auto threeDays = item("threeDays", local(2025, 3, 17, 12, 0));
  auto today = item("today", local(2025, 3, 20, 11, 0));
  auto tieFirst = item("tieFirst", local(2025, 3, 17, 9, 0));
  auto tieSecond = item("tieSecond", local(2025, 3, 17, 9, 0));
  auto groups = RecentsBucket::group({month, tieFirst, threeDays, tieSecond, today}, now);
  // Groups come in kind order, and empty kinds are left out.
  const std::vector<RecentsBucket::Group> expected = {
      {Kind::today, {today}},
      {Kind::thisWeek, {threeDays, tieFirst, tieSecond}},
      {Kind::older, {month}},
  };
  EXPECT_EQ(groups, expected);
}

TEST_F(RecentsBucketTest, KindRawValues) {
  const char* names[] = {"today", "earlierToday", "thisWeek", "older"};
  for (std::size_t i = 0; i < RecentsBucket::kAllKinds.size(); ++i) {
    EXPECT_EQ(RecentsBucket::rawValue(RecentsBucket::kAllKinds[i]), names[i]);
    EXPECT_EQ(RecentsBucket::kindFromRawValue(names[i]), RecentsBucket::kAllKinds[i]);
  }
  // Raw values match only in their exact case, and the empty string matches no kind.
  EXPECT_FALSE(RecentsBucket::kindFromRawValue("Today").has_value());
  EXPECT_FALSE(RecentsBucket::kindFromRawValue("").has_value());
}

}  // namespace
