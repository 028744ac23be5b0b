#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::platform {

// The one text form of a date in the local database: "yyyy-MM-dd HH:mm:ss.SSS" in UTC.
// Every date column is written in this fixed-width form, so text order is time order; the
// form keeps whole milliseconds only.

// Formats `date`, dropping whatever is below the millisecond (towards the past, also before
// 1970: one nanosecond before the epoch is "1969-12-31 23:59:59.999").
std::string formatStoreDate(Date date);

// Reads a stored date. Besides the store's own form it accepts the same text without the
// fraction, with 1 to 9 fraction digits (cut to whole milliseconds), with "T" instead of the
// blank and with a trailing "Z", since other writers of the shared file may use them. Nothing
// for anything else, for impossible calendar dates and for instants a Date cannot hold.
std::optional<Date> parseStoreDate(std::string_view text);

}  // namespace quorlin::platform
