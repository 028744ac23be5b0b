#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::e2e {

using Patience = std::chrono::milliseconds;
inline constexpr Patience kPatience{15000};

// A program started by the test with an environment of the test's choosing and nothing else of
// the test's. Standard input can stay a pipe the test holds (closing it tells a well-behaved
// child to end); standard output can be a pipe the test reads or a file. The destructor ends a
// child that still runs (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> environment;             // "NAME=value"
    bool holdStdin = false;                           // else /dev/null
    bool pipeStdout = false;                          // else outputFile, else /dev/null
    std::optional<std::filesystem::path> outputFile;  // stdout and stderr appended here
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the held standard input; false when it is not held or the child stopped reading.
  bool writeInput(const std::string& bytes);
  // One line of standard output (piped) without its newline; nothing at its end or on timeout.
  std::optional<std::string> readLine(Patience patience = kPatience);
  // The exit code (128 + signal for a signal), or nothing when it still runs after `patience`.
  std::optional<int> waitForExit(Patience patience = kPatience);
  // SIGTERM, then SIGKILL when it has not ended within `patience`.
  void terminate(Patience patience = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string buffer_;
  std::optional<int> exitCode_;
};

}  // namespace quorlin::e2e
