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
// (the file given to setShellLogFile, /tmp/quorlin-shell.log until then). Never fails and never
// reports: a line that cannot be written is lost.
void shellLog(std::string_view message);

// Where shellLog writes from now on: the entry point sets the configured file (QUORLIN_LOG_FILE)
// once at start, before any service logs; tests point it at a file of their own. The log is the
// one piece of configuration every layer writes to, so it is the process's, not a service's.
// Any thread; a line being written at the change may still go to the file before.
void setShellLogFile(std::string path);
// The file shellLog writes to now.
std::string shellLogFile();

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

// `message` as one line for standard error, for whoever started the process: its control
// characters escaped as the log escapes them (escapedControlCharacters), then a line feed. A value
// from outside it may carry (a variable, an argument, a path under HOME) can then neither end the
// line early nor begin one that reads like this program's own.
std::string standardErrorLine(std::string_view message);

// Writes standardErrorLine(message) on standard error. Any thread; never fails and never reports.
void writeStandardError(std::string_view message);

// Writes the same one escaped line on standard output and flushes it, for what is the user's
// business rather than a diagnosis; a message written just before the process ends is not left in
// the buffer. Any thread; never fails and never reports.
void writeStandardOutput(std::string_view message);

// The line's time: the shortest decimal text that reads back as the same double, always with a
// fractional part and never in exponent form.
std::string formatLogTime(Date now);

}  // namespace quorlin::platform
