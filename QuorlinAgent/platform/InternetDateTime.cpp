#include "QuorlinAgent/platform/InternetDateTime.h"

#include <chrono>

namespace quorlin::platform {
namespace {

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::optional<Date> parseInternetDateTime(std::string_view text) {
  // date-time = YYYY-MM-DD "T" hh:mm:ss [ "." 1*DIGIT ] ( "Z" / ("+" / "-") hh:mm )
  if (text.size() < 20) return std::nullopt;
  auto at = [&](std::size_t i, char c) { return text[i] == c; };
  if (!at(4, '-') || !at(7, '-') || !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':')) return std::nullopt;
  std::string_view fields[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                               text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
  for (auto field : fields) {
    if (!isDigits(field)) return std::nullopt;
  }
  int year = number(fields[0]), month = number(fields[1]), day = number(fields[2]);
  int hour = number(fields[3]), minute = number(fields[4]), second = number(fields[5]);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;

  std::size_t position = 19;
  std::chrono::nanoseconds fraction{0};
  bool belowNanosecond = false;
  if (position < text.size() && text[position] == '.') {
    std::size_t start = ++position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') ++position;
    std::string_view digits = text.substr(start, position - start);
    if (digits.empty()) return std::nullopt;
    long long nanos = 0;
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    fraction = std::chrono::nanoseconds(nanos);
    if (digits.size() > 9) belowNanosecond = digits.substr(9).find_first_not_of('0') != std::string_view::npos;
  }

  std::string_view zone = text.substr(position);
  std::chrono::minutes offset{0};
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && isDigits(zone.substr(1, 2)) &&
             isDigits(zone.substr(4, 2))) {
    int hours = number(zone.substr(1, 2)), minutes = number(zone.substr(4, 2));
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = std::chrono::minutes(hours * 60 + minutes);
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  // Whole seconds hold any four-digit year; the fraction joins them only where a Date reaches.
  std::chrono::seconds local = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                               std::chrono::minutes(minute) + std::chrono::seconds(second);
  auto instant = dateSinceEpoch(local - offset, fraction);
  // Digits below the nanosecond are cut, but an instant past the last one a Date holds is out of
  // range even when the cut brings it back in.
  if (instant && belowNanosecond && *instant == Date::max()) return std::nullopt;
  return instant;
}

std::string formatInternetDateTime(Date date) {
  // Written digit by digit: every listed sheet and scene carries a time, and the C library's
  // formatter costs more than the rest of a row.
  auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day civil(days);
  // The clock's range (about 1678 to 2262) keeps the year to four digits.
  int year = static_cast<int>(civil.year());
  std::chrono::hh_mm_ss clock(seconds - days);
  std::string text = "0000-00-00T00:00:00Z";
  auto put = [&text](std::size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, static_cast<int>(static_cast<unsigned>(civil.month())), 2);
  put(8, static_cast<int>(static_cast<unsigned>(civil.day())), 2);
  put(11, static_cast<int>(clock.hours().count()), 2);
  put(14, static_cast<int>(clock.minutes().count()), 2);
  put(17, static_cast<int>(clock.seconds().count()), 2);
  return text;
}

}  // namespace quorlin::platform
