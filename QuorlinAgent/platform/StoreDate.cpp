/*
 * Converts Date values to and from the store's fixed-width UTC text. formatStoreDate floors the
 * instant to milliseconds, splits it into a calendar day and a time of day, and prints both.
 * parseStoreDate reads digit fields at fixed offsets, checks the separators and the optional
 * fraction and 'Z', and validates the calendar date. It then adds up milliseconds since the epoch
 * and range-checks the sum before building a Date.
 */
#include "QuorlinAgent/platform/StoreDate.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace quorlin::platform {
namespace {

using std::chrono::milliseconds;

// Reads exactly `count` ASCII digits at `position`; nothing when any of them is no digit.
std::optional<int> digits(std::string_view text, std::size_t position, std::size_t count) {
  // Text too short for the field gives nothing, so a later check never reads past the end.
  if (position + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = position; i < position + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string formatStoreDate(Date date) {
  auto instant = std::chrono::floor<milliseconds>(date);
  // Flooring to days keeps the time of day non-negative before 1970: -1 ms gives day -1 and
  // 23:59:59.999.
  auto day = std::chrono::floor<std::chrono::days>(instant);
  std::chrono::year_month_day calendar{day};
  std::chrono::hh_mm_ss<milliseconds> time{instant - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03d", int(calendar.year()),
                unsigned(calendar.month()), unsigned(calendar.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()), int(time.subseconds().count()));
  return text;
}

std::optional<Date> parseStoreDate(std::string_view text) {
  // yyyy-MM-dd HH:mm:ss
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // All six fields parsed, so the text holds at least 19 characters and these indexes lie within
  // it.
  if (text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':')
    return std::nullopt;

  std::size_t position = 19;
  long long millisecond = 0;
  if (position < text.size() && text[position] == '.') {
    // Only the first three fraction digits count: ".5" gives 500 and ".123456" gives 123.
    std::size_t first = ++position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') ++position;
    std::size_t count = position - first;
    if (count == 0 || count > 9) return std::nullopt;
    // Whole milliseconds only, cut rather than rounded, as the store keeps them.
    for (std::size_t i = 0; i < 3; ++i) millisecond = millisecond * 10 + (i < count ? text[first + i] - '0' : 0);
  }
  if (position < text.size() && text[position] == 'Z') ++position;
  if (position != text.size()) return std::nullopt;

  std::chrono::year_month_day calendar{std::chrono::year{*year}, std::chrono::month(unsigned(*month)),
                                       std::chrono::day(unsigned(*day))};
  if (!calendar.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  // Work in milliseconds, which reach far beyond any four-digit year, and refuse what a Date
  // (nanoseconds on this platform) cannot hold rather than let the conversion overflow.
  auto days = std::chrono::sys_days{calendar}.time_since_epoch();
  // For example, 1970-01-02 00:00:01.5 gives 86400000 + 1000 + 500 = 86401500.
  long long total = std::chrono::duration_cast<milliseconds>(days).count() +
                    ((*hour * 60LL + *minute) * 60LL + *second) * 1000LL + millisecond;
  // Ceil of the minimum and floor of the maximum keep both bounds inside what a Date can hold.
  auto lowest = std::chrono::ceil<milliseconds>(Date::min().time_since_epoch()).count();
  auto highest = std::chrono::floor<milliseconds>(Date::max().time_since_epoch()).count();
  if (total < lowest || total > highest) return std::nullopt;
  return Date{std::chrono::duration_cast<Date::duration>(milliseconds{total})};
}

}  // namespace quorlin::platform
