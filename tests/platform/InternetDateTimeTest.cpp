#include <gtest/gtest.h>

#include <ctime>

#include "QuorlinAgent/platform/InternetDateTime.h"

namespace quorlin::platform {
namespace {

// The C library's own rendering, which the written-out form must match to the byte.
std::string libraryForm(Date date) {
  std::time_t time = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[40];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts));
}

TEST(InternetDateTime, FormatsLikeTheCLibraryAcrossTheCalendar) {
  using namespace std::chrono;
  struct Case {
    Date date;
    const char* expected;
  };
  const Case cases[] = {
      {Date{}, "1970-01-01T00:00:00Z"},
      {sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59}, "2024-02-29T23:59:59Z"},
      {sys_days{year{2000} / March / 1} + milliseconds{999}, "2000-03-01T00:00:00Z"},  // fractions dropped
      {sys_days{year{1969} / December / 31} + hours{12}, "1969-12-31T12:00:00Z"},
      {sys_days{year{1700} / January / 1}, "1700-01-01T00:00:00Z"},  // near the ends of the clock's range
      {sys_days{year{2262} / January / 1} + hours{23}, "2262-01-01T23:00:00Z"},
      {sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500},
       "1969-12-31T23:59:59Z"},  // before the epoch, the second is floored, not truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatInternetDateTime(c.date), c.expected);
    EXPECT_EQ(formatInternetDateTime(c.date), libraryForm(c.date));
  }
  // Every day of four years, at a time of day that moves with it.
  for (int day = 0; day < 4 * 366; ++day) {
    Date date = sys_days{year{2023} / January / 1} + days{day} + seconds{day * 61 % 86400};
    ASSERT_EQ(formatInternetDateTime(date), libraryForm(date)) << day;
  }
}

// A Date counts nanoseconds since 1970 in 64 bits. An instant outside that range must be no date
// at all: converted regardless, it wraps round into another century and sorts as a real time.
TEST(InternetDateTime, ReadsEveryInstantADateHoldsAndRefusesTheRest) {
  using namespace std::chrono;
  const Date first = Date::min(), last = Date::max();
  struct Case {
    const char* text;
    std::optional<Date> date;
  };
  const Case cases[] = {
      {"1677-09-21T00:12:43.145224192Z", first},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},  // one nanosecond before the first
      {"1677-09-21T00:12:43.1452241915Z", std::nullopt},
      {"1677-09-21T00:12:43.1452241921Z", first},  // what lies below the nanosecond is cut
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-21T00:12:44Z", Date{sys_days{year{1677} / September / 21} + minutes{12} + seconds{44}}},
      {"2262-04-11T23:47:16.854775807Z", last},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},   // one nanosecond after the last
      {"2262-04-11T23:47:16.8547758071Z", std::nullopt},  // past the last, if only by a fraction of it
      {"2262-04-11T23:47:16.8547758070Z", last},
      {"2262-04-11T23:47:16.8547758Z", last - nanoseconds{7}},
      {"2262-04-11T23:47:16.9Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-11T23:47:16Z", Date{sys_days{year{2262} / April / 11} + hours{23} + minutes{47} + seconds{16}}},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"1000-01-01T00:00:00+23:59", std::nullopt},
      // The offset moves the instant across an end of the range, either way.
      {"2262-04-11T23:00:00-01:00", std::nullopt},
      {"2262-04-12T00:17:16.854775807+00:30", last},
      {"2262-04-12T00:17:16.854775808+00:30", std::nullopt},
      {"1677-09-21T00:30:00+01:00", std::nullopt},
      {"1677-09-20T23:12:43.145224192-01:00", first},
      {"1677-09-20T23:12:43.145224191-01:00", std::nullopt},
      {"1970-01-01T00:00:00Z", Date{}},
      {"1969-12-31T23:59:59.999999999Z", Date{} - nanoseconds{1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInternetDateTime(c.text), c.date) << c.text;
}

}  // namespace
}  // namespace quorlin::platform
