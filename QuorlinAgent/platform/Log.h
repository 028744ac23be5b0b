#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::platform {

// The log function services receive at construction.
using LogFunction = std::function<void(const std::string&)>;

// Appends one line "<seconds since 1970> [<process name>] <message>\n" to the diagnostic log
// (QUORLIN_LOG_FILE, default /tmp/quorlin-shell.log). Never fails and never reports: a line
// that cannot be written is lost.
void shellLog(std::string_view message);

// The log function that calls shellLog.
LogFunction shellLogFunction();

// The same, to an explicit file and clock; shellLog uses this with the configured path.
void appendLogLine(const std::string& path, std::string_view message, Date now);

// The line's time: the shortest decimal text that reads back as the same double, always with a
// fractional part and never in exponent form.
std::string formatLogTime(Date now);

}  // namespace quorlin::platform
