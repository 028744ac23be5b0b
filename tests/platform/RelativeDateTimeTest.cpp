/*
 * Checks that relativeDateTimePhrase names a date by its largest whole unit, abbreviated, both in
 * the past ("ago") and ahead ("in"). A fixed now parsed from a store date keeps the results
 * independent of the clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "QuorlinAgent/platform/RelativeDateTime.h"
#include "QuorlinAgent/platform/StoreDate.h"

using namespace quorlin::platform;

namespace {

// The agent's tests run in the POSIX locale, which ICU reads as English.
TEST(RelativeDateTimeTest, TheLargestWholeUnitPastAndAhead) {
  Date now = *parseStoreDate("2025-06-15 12:00:00.000");
  using namespace std::chrono;
  struct Case {
    Date date;
    const char* phrase;
  };
  // The units are truncated, not rounded: 5 min 59 s gives 5 min, 49 hours gives 2 days, 15 days
  // gives 2 weeks, 70 days gives 2 months and 800 days gives 2 years.
  const Case cases[] = {
      {now - seconds(5), "5 sec. ago"}, {now - minutes(5) - seconds(59), "5 min. ago"},
      {now - hours(3), "3 hr. ago"},    {now - hours(49), "2 days ago"},
      {now - days(15), "2 wk. ago"},    {now - days(70), "2 mo. ago"},
      {now - days(800), "2 yr. ago"},   {now + minutes(10), "in 10 min."},
      {now + days(3), "in 3 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(relativeDateTimePhrase(c.date, now), c.phrase) << c.phrase;
}

}  // namespace
