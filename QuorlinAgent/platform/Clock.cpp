#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::platform {

std::optional<Date> dateSinceEpoch(std::chrono::seconds whole, std::chrono::nanoseconds fraction) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using namespace std::chrono_literals;
  if (fraction < 0s || fraction >= 1s) return std::nullopt;
  // The range's first and last seconds are only partly held; those in between wholly.
  constexpr seconds firstSecond = std::chrono::floor<seconds>(Date::min().time_since_epoch());
  constexpr seconds lastSecond = std::chrono::floor<seconds>(Date::max().time_since_epoch());
  // The first second's own start lies before the range, so it is reached from the next one.
  constexpr nanoseconds firstFraction = Date::min().time_since_epoch() - nanoseconds(firstSecond + 1s) + 1s;
  constexpr nanoseconds lastFraction = Date::max().time_since_epoch() - nanoseconds(lastSecond);
  if (whole < firstSecond || whole > lastSecond) return std::nullopt;
  if (whole == firstSecond) {
    if (fraction < firstFraction) return std::nullopt;
    return Date{nanoseconds(whole + 1s) - (1s - fraction)};
  }
  if (whole == lastSecond && fraction > lastFraction) return std::nullopt;
  return Date{nanoseconds(whole) + fraction};
}

}  // namespace quorlin::platform
