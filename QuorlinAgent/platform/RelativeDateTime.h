#pragma once

#include <string>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::platform {

// The abbreviated, localised phrase for `date` seen from `now` in the current locale (ICU's
// relative date-time formatter, short style, numeric): "5 min. ago", "in 2 days". The unit is
// the largest whole one that fits (seconds, minutes, hours, days, weeks, months, years), the
// count cut towards zero. Never fails: a formatter ICU cannot build gives the empty text.
std::string relativeDateTimePhrase(Date date, Date now);

}  // namespace quorlin::platform
