/*
 * Turns the signed gap between two dates into a count of one unit: the largest whose length the
 * gap reaches. ICU's formatter for the default locale then phrases that count, and any ICU failure
 * gives the empty text.
 */
#include "QuorlinAgent/platform/RelativeDateTime.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace quorlin::platform {
namespace {

struct Unit {
  double seconds;
  URelativeDateTimeUnit unit;
};

// Largest first; a month and a year are their average lengths, as calendars do not matter at
// this precision.
constexpr Unit kUnits[] = {
    {365.2425 * 86400, UDAT_REL_UNIT_YEAR},
    {30.436875 * 86400, UDAT_REL_UNIT_MONTH},
    {7 * 86400, UDAT_REL_UNIT_WEEK},
    {86400, UDAT_REL_UNIT_DAY},
    {3600, UDAT_REL_UNIT_HOUR},
    {60, UDAT_REL_UNIT_MINUTE},
};

}  // namespace

std::string relativeDateTimePhrase(Date date, Date now) {
  double offset = std::chrono::duration<double>(date - now).count();
  double count = std::trunc(offset);
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  // Units run largest first, so the first one reached wins. For example, an offset of -9000 s
  // passes the year, month, week and day and meets the hour (3600): count = trunc(-2.5) = -2
  // hours. A gap under 60 s keeps whole seconds.
  for (const auto& candidate : kUnits) {
    if (std::fabs(offset) >= candidate.seconds) {
      count = std::trunc(offset / candidate.seconds);
      unit = candidate.unit;
      break;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  // A formatter is built on every call from the default locale at that moment, so a later change
  // of locale shows in the next phrase.
  icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                           UDISPCTX_CAPITALIZATION_NONE, status);
  if (U_FAILURE(status)) return "";
  icu::UnicodeString phrase;
  formatter.formatNumeric(count, unit, phrase, status);
  if (U_FAILURE(status)) return "";
  std::string text;
  phrase.toUTF8String(text);
  return text;
}

}  // namespace quorlin::platform
