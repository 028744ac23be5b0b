/*
 * Checks the text form of a Date in both directions. formatStoreDate writes UTC as fixed-width
 * "YYYY-MM-DD HH:MM:SS.mmm", cutting toward the earlier millisecond. parseStoreDate reads that
 * form, its "T…Z" variant, and no fraction or one to nine fraction digits; it gives nullopt for
 * any other text or any instant a Date cannot hold. Each test is a table run in a loop, with the
 * case streamed into the failure message. at() builds the expected instants from civil UTC fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/StoreDate.h"

using namespace quorlin::platform;
using namespace std::chrono;

namespace {

// Builds the instant from a proleptic Gregorian UTC date plus time of day; the fraction is added
// last, so callers can pass sub-millisecond parts such as 123999999ns.
Date at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, nanoseconds fraction = {}) {
  return Date{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + fraction};
}

// A value-initialised time_point sits at the clock's epoch, 1970-01-01 00:00:00 UTC.
const Date kEpoch{};

struct FormatCase {
  const char* what;
  Date date;
  const char* text;
};

// Cutting goes toward the earlier instant, not toward zero: kEpoch - 1500us is 1.5 ms before the
// epoch, which floors to -2 ms and so reads .998, not .999.
TEST(StoreDate, FormatsUTCWithWholeMillisecondsCutNotRounded) {
  const FormatCase cases[] = {
      {"epoch", kEpoch, "1970-01-01 00:00:00.000"},
      {"milliseconds", at(2026, 12, 10, 19, 58, 9, 123ms), "2026-12-10 19:58:09.123"},
      {"just below the next millisecond", at(2026, 12, 10, 19, 58, 9, 123999999ns), "2026-12-10 19:58:09.123"},
      {"just below the next day", at(2024, 2, 29, 23, 59, 59, 999999999ns), "2024-02-29 23:59:59.999"},
      {"one nanosecond before the epoch", kEpoch - 1ns, "1969-12-31 23:59:59.999"},
      {"half a millisecond before a millisecond", kEpoch - 1ms - 500us, "1969-12-31 23:59:59.998"},
      {"long before the epoch", at(1900, 3, 1, 7, 5, 3, 40ms), "1900-03-01 07:05:03.040"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatStoreDate(c.date), c.text) << c.what;
}

struct ParseCase {
  const char* text;
  std::optional<Date> date;
};

// A fraction of one digit means tenths (".1" is 100 ms), and digits past the third are dropped
// rather than rounded: ".123456789" gives 123 ms.
TEST(StoreDate, ReadsTheStoreFormAndItsPlainVariants) {
  const ParseCase cases[] = {
      {"2026-12-10 19:58:09.123", at(2026, 12, 10, 19, 58, 9, 123ms)},
      {"2026-12-10 19:58:09", at(2026, 12, 10, 19, 58, 9)},
      {"2026-12-10T19:58:09.123Z", at(2026, 12, 10, 19, 58, 9, 123ms)},
      {"2026-12-10T19:58:09Z", at(2026, 12, 10, 19, 58, 9)},
      {"2026-12-10 19:58:09.1", at(2026, 12, 10, 19, 58, 9, 100ms)},
      {"2026-12-10 19:58:09.123456789", at(2026, 12, 10, 19, 58, 9, 123ms)},
      {"1969-12-31 23:59:59.999", kEpoch - 1ms},
      {"2024-02-29 00:00:00.000", at(2024, 2, 29)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStoreDate(c.text), c.date) << c.text;
}

// Each entry is refused for one reason: missing fields, an out-of-range field, an empty or
// ten-digit fraction, stray bytes at either end, other separators, a sign or an offset.
TEST(StoreDate, RefusesTextThatIsNoStoreDate) {
  const char* cases[] = {
      "",
      "2026-12-10",
      "2026-12-10 19:58",
      "2026-13-10 19:58:09.123",
      "2026-02-29 19:58:09.123",  // not a leap year
      "2026-12-10 24:00:00.000",
      "2026-12-10 19:60:09.000",
      "2026-12-10 19:58:60.000",
      "2026-12-10 19:58:09.",
      "2026-12-10 19:58:09.1234567890",
      "2026-12-10 19:58:09.12a",
      "2026-12-10 19:58:09.123 ",
      " 2026-12-10 19:58:09.123",
      "2026/12/10 19:58:09.123",
      "+026-12-10 19:58:09.123",
      "2026-12-10 19:58:09+01:00",
      "9999-12-31 23:59:59.999",  // beyond what a Date holds
  };
  for (const char* text : cases) EXPECT_EQ(parseStoreDate(text), std::nullopt) << '"' << text << '"';
}

// A Date holds 1677-09-21 00:12:43.145224192 to 2262-04-11 23:47:16.854775807: a stored
// millisecond outside that, even by part of itself, is no date, however its text reads.
TEST(StoreDate, ReadsEveryMillisecondADateHoldsAndRefusesTheRest) {
  // Date::min() is 43.145224192 s into that minute, so adding 775808ns lands exactly on
  // .146000000, the first whole millisecond inside the range. Date::max() less 775807ns is
  // .854000000, the last. ".1459" is refused because it is cut to millisecond .145, which starts
  // before Date::min().
  const ParseCase cases[] = {
      {"1677-09-21 00:12:43.146", Date::min() + 775808ns},
      {"1677-09-21 00:12:43.145", std::nullopt},  // begins before the first instant
      {"1677-09-21 00:12:43.1459", std::nullopt},
      {"1677-09-21 00:12:42.999", std::nullopt},
      {"1677-09-20T23:59:59Z", std::nullopt},
      {"2262-04-11 23:47:16.854", Date::max() - 775807ns},
      {"2262-04-11 23:47:16.854999999", Date::max() - 775807ns},
      {"2262-04-11 23:47:16.855", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12 00:00:00.000", std::nullopt},
      {"9999-12-31 23:59:59.999", std::nullopt},
      {"1600-01-01 00:00:00.000", std::nullopt},
      {"0000-01-01 00:00:00.000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStoreDate(c.text), c.date) << c.text;
}

TEST(StoreDate, ReadingBackGivesTheDateAtMillisecondPrecision) {
  const Date dates[] = {kEpoch,
                        kEpoch - 1ns,
                        kEpoch - 1500us,
                        at(2026, 12, 10, 19, 58, 9, 123456789ns),
                        at(1700, 1, 1, 0, 0, 0, 999999ns),
                        at(2262, 1, 1, 23, 59, 59, 999999999ns)};
  for (Date date : dates) {
    auto text = formatStoreDate(date);
    // Round-tripping keeps only whole milliseconds, floored the same way formatting cuts. For
    // kEpoch - 1ns the text is 23:59:59.999, which reads back as kEpoch - 1ms.
    EXPECT_EQ(parseStoreDate(text), floor<milliseconds>(date)) << text;
  }
}

// Fixed-width, zero-padded fields let plain string comparison order the texts exactly as the dates
// order, before the epoch as well as after it.
TEST(StoreDate, TextOrderIsTimeOrder) {
  std::vector<Date> dates = {at(2026, 12, 10, 19, 58, 9, 123ms),
                             kEpoch - 1ms,
                             at(1969, 1, 1),
                             at(2026, 12, 10, 19, 58, 9, 124ms),
                             at(2026, 1, 2),
                             kEpoch,
                             at(2000, 5, 5)};
  std::vector<std::string> texts;
  texts.reserve(dates.size());
  for (Date date : dates) texts.push_back(formatStoreDate(date));
  std::sort(dates.begin(), dates.end());
  std::sort(texts.begin(), texts.end());
  // After both sorts, the i-th text must be the formatted i-th date; any pair that string order
  // puts the wrong way round breaks this.
  for (std::size_t i = 0; i < dates.size(); ++i) EXPECT_EQ(texts[i], formatStoreDate(dates[i]));
}

}  // namespace
