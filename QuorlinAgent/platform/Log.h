#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::platform {

// The log function services receive at construction.
using LogFunction = std::function<void(const std::string&)>;

// Appends one line "<seconds since 1970> [<process name>] <message>\n" to the diagnostic log, the
// message's control characters escaped (escapedControlCharacters), so every message is one line
// (QUORLIN_LOG_FILE, default /tmp/quorlin-shell.log). Never fails and never reports: a line
// that cannot be written is lost.
void shellLog(std::string_view message);

// The log function that calls shellLog.
LogFunction shellLogFunction();

struct LogLimits {
  // A log that has reached this size is renamed to "<log>.1", replacing the one kept from
  // before, and a new log is started: the file sits in a shared folder and a busy agent writes
  // about a kilobyte per call.
  std::uint64_t rotateAtBytes = 10 * 1024 * 1024;
  // A longer line, its line feed included, is cut to this many bytes and ends in "…" (the cut
  // falls between UTF-8 sequences): a message may carry a whole sheet title or request.
  std::size_t maxLineBytes = 4096;
};

// The same, to an explicit file, clock and limits; shellLog uses this with the configured path.
// Several processes may write and rotate the same log at once: each line lands whole in the
// log or in "<log>.1", and a full log is renamed once.
void appendLogLine(const std::string& path, std::string_view message, Date now, const LogLimits& limits = {});

// `line` (without its line feed) cut so that it and a line feed take at most `maxBytes`: the
// kept part ends where a UTF-8 sequence ends and is followed by "…". Shorter lines are kept whole.
std::string cutLogLine(std::string line, std::size_t maxBytes);

// The line's time: the shortest decimal text that reads back as the same double, always with a
// fractional part and never in exponent form.
std::string formatLogTime(Date now);

}  // namespace quorlin::platform
