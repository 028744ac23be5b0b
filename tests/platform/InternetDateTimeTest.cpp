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

}  // namespace
}  // namespace quorlin::platform
