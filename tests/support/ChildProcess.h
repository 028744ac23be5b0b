#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Patience.h"

namespace quorlin::testing {

// A program started by the test, in a process group of its own, with an environment of the
// test's choosing and nothing else of the test's. Standard input can stay a pipe or a stream
// socket the test holds (closing it tells a well-behaved child to end); standard output can be a
// pipe the test reads, a file, or not open at all; standard error goes to the file, to a pipe of
// its own, or to this program's. The destructor ends a child that still runs (SIGTERM, then
// SIGKILL) and reaps it. Every wait on it is bounded. Throws std::runtime_error when it cannot
// start.
//
//   ChildProcess::Options options;
//   options.argv = {program, "--port", "0"};
//   options.environment = thisEnvironment();
//   options.pipeStdout = true;
//   ChildProcess child(std::move(options));
//   auto port = child.readLine();
class ChildProcess {
 public:
  struct Options {
    // The program is looked up on PATH when its name has no slash.
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // "NAME=value"
    bool holdStdin = false;                // else /dev/null
    // With holdStdin: one end of a stream socket pair rather than a pipe, as Node hands a child
    // its standard input. It holds some 200 KB unread, which no child can enlarge as it can a pipe.
    bool socketStdin = false;
    bool pipeStdout = false;                          // else outputFile, else /dev/null
    bool closeStdout = false;                         // descriptor 1 not open at all
    bool pipeStderr = false;                          // else outputFile, else /dev/null
    bool shareStderr = false;                         // this program's, beside the test's output
    std::optional<std::filesystem::path> outputFile;  // stdout and stderr appended here
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the held standard input; false when it is not held or the child stopped reading.
  bool writeInput(const std::string& bytes);
  // True once the child has read everything written to its held standard input so far.
  bool waitUntilInputTaken(Patience patience = kPatience);
  // Closes the held standard input: the child reads its end.
  void closeInput();
  // One line of standard output (piped) without its newline; nothing at its end or on timeout.
  std::optional<std::string> readLine(Patience patience = kPatience);
  // The exit code (128 + signal for a signal), or nothing when it still runs after `patience`.
  std::optional<int> waitForExit(Patience patience = kPatience);
  // SIGTERM, then SIGKILL when it has not ended within `patience`; reaps it.
  void terminate(Patience patience = kPatience);

  // The pipes, for a caller that reads and writes them itself: each is handed over once (then
  // the caller closes it), -1 when it was not asked for or was handed over before.
  int releaseStdin();
  int releaseStdout();
  int releaseStderr();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string buffer_;
  std::optional<int> exitCode_;
};

// True once the reader of the pipe or stream socket whose writing end is `writeEnd` has read
// everything written to it so far (within `patience`); false for a descriptor that is neither.
bool waitUntilPipeDrained(int writeEnd, Patience patience = kPatience);

// This program's own environment as "NAME=value", for a child that should see what it sees.
std::vector<std::string> thisEnvironment();

}  // namespace quorlin::testing
