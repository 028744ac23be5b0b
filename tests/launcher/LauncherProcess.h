#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/TestDescriptors.h"
#include "support/ChildProcess.h"

namespace quorlin::launcher_test {

// The built launcher, started the way an MCP client starts it: its standard streams are pipes (or
// its input a socket) held by the test, and its input stays open while replies are read.
class LauncherProcess {
 public:
  struct Options {
    std::vector<std::string> environment;  // "NAME=value"; nothing else of the test's is passed
    bool outputClosedAtStart = false;      // start with descriptor 1 not open at all
    bool inputIsASocket = false;           // standard input a connected socket, as a Node host gives
  };

  static std::string binaryPath();

  pid_t pid() const { return process_.pid(); }

  explicit LauncherProcess(Options options);
  ~LauncherProcess();  // kills a launcher that is still running
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  // Writes `input` to standard input while reading standard output until `expected` bytes have
  // come (or the time is up, or output ends); returns what came. Reading while writing keeps a
  // large message from filling both directions at once.
  std::string exchange(std::string_view input, std::size_t expected, Timeout timeout = kPatience);
  bool write(std::string_view input, Timeout timeout = kPatience) { return writeSome(input, timeout) == input.size(); }
  // Writes to standard input until done or the time is up; how many bytes were written.
  std::size_t writeSome(std::string_view input, Timeout timeout) { return writeUpTo(stdin_.get(), input, timeout); }
  std::string read(std::size_t expected, Timeout timeout = kPatience) { return exchange({}, expected, timeout); }

  // Whether the launcher has read everything written to its standard input so far, within
  // `timeout`.
  bool waitUntilInputTaken(Timeout timeout = kPatience);

  void closeInput() { stdin_.reset(); }
  // The client stops reading: the launcher's writes to standard output fail from now on.
  void closeOutput() { stdout_.reset(); }

  // True once standard error holds `text`.
  bool waitForError(std::string_view text, Timeout timeout = kPatience);
  // Everything written to standard error so far.
  const std::string& errorText();

  // The exit code once the launcher has exited, nothing when it still runs after `timeout`;
  // a launcher ended by a signal gives 128 plus the signal number.
  std::optional<int> waitForExit(Timeout timeout = kPatience);

  // Processor time the launcher has used, all threads, user and system; once waitForExit() has
  // seen it exit, what it had used by then.
  std::chrono::milliseconds cpuTime() const;

 private:
  static quorlin::testing::ChildProcess::Options childOptions(Options options);
  void drainError(int waitMilliseconds);
  // Whether the launcher has exited, leaving it unreaped.
  bool hasExited() const;

  quorlin::testing::ChildProcess process_;
  std::optional<int> exitCode_;
  std::chrono::milliseconds cpuTimeAtExit_{0};
  Descriptor stdin_;
  Descriptor stdout_;
  Descriptor stderr_;
  std::string errorText_;
};

}  // namespace quorlin::launcher_test
