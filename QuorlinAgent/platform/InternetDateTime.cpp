#include "QuorlinAgent/platform/InternetDateTime.h"

#include <chrono>
#include <ctime>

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
  std::string_view fields[] = {text.substr(0, 4), text.substr(5, 2), text.substr(8, 2),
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
  if (position < text.size() && text[position] == '.') {
    std::size_t start = ++position;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') ++position;
    std::string_view digits = text.substr(start, position - start);
    if (digits.empty()) return std::nullopt;
    long long nanos = 0;
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    fraction = std::chrono::nanoseconds(nanos);
  }

  std::string_view zone = text.substr(position);
  std::chrono::minutes offset{0};
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             isDigits(zone.substr(1, 2)) && isDigits(zone.substr(4, 2))) {
    int hours = number(zone.substr(1, 2)), minutes = number(zone.substr(4, 2));
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = std::chrono::minutes(hours * 60 + minutes);
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second) + fraction;
  return std::chrono::time_point_cast<Date::duration>(local - offset);
}

std::string formatInternetDateTime(Date date) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

}  // namespace quorlin::platform
