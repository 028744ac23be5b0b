#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::platform {

struct ProcessResult {
  // The exit status, or 128 + the signal number when a signal ended the process.
  int exitCode = -1;
  std::string out;
  std::string err;
  // The process (and its process group) was killed because `timeout` passed.
  bool timedOut = false;
  // Standard output or standard error went past maxOutputBytes; the rest was read and dropped.
  bool outputTruncated = false;
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{60000};
  std::string stdinBytes;
  // The child's whole environment, "NAME=value" entries; the agent's own when absent. argv[0]
  // is still looked up in the agent's own PATH.
  std::optional<std::vector<std::string>> environment;
  // Each of standard output and standard error keeps at most this many bytes. Both are read to
  // their end whatever they hold, so a program that writes more than a pipe holds never stalls.
  std::size_t maxOutputBytes = std::numeric_limits<std::size_t>::max();
};

// The domain of a process that cannot be started.
inline constexpr const char* kProcessErrorDomain = "Process";

// Runs argv (argv[0] looked up in PATH, never through a shell) in a process group of its own,
// feeds it `stdinBytes`, collects its output and waits for it, at most `timeout`: then the group
// is killed. Output that the program's own children keep open after it exited is read for half a
// second more at most. Throws Error (domain "Process") when it cannot be started.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& stdinBytes = {});
// The same with an environment of its own and a cap on the output kept.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// Starts argv in a session of its own with its standard streams on /dev/null and does not wait
// for it (a reaper thread collects its exit). Throws Error (domain "Process") when it cannot be
// started.
void spawnDetachedProcess(const std::vector<std::string>& argv);
// The same; `onExit` gets the exit status (128 + the signal number when a signal ended it) on
// the reaper thread.
void spawnDetachedProcess(const std::vector<std::string>& argv, std::function<void(int exitCode)> onExit);

// The absolute path of this process's executable (the target of /proc/self/exe); the empty
// text when it cannot be read.
std::string executablePath();

// Raises this process's soft limit on open descriptors to its hard limit: a desktop session's
// soft limit (often 1,024) is a default for programs that never need more, and the agent's
// listeners hold one descriptor for each client. Whether it was raised (or was already there).
bool raiseOpenFileLimit();

}  // namespace quorlin::platform
