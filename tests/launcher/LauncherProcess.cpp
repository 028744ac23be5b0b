/*
 * Starts the built launcher as a child process, keeps its standard streams as non-blocking
 * descriptors, and lets tests drive it. exchange writes input and reads output in one poll loop,
 * and also drains standard error. drainError gathers standard error into errorText_ and drops the
 * descriptor at end of stream; waitForError and waitForExit both rely on it. waitForExit sees the
 * exit without reaping the child, records its processor time, and only then reaps it. The
 * destructor terminates any launcher whose exit was not recorded.
 */
#include "launcher/LauncherProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "support/procfs/ProcessReadings.h"

namespace quorlin::launcher_test {
namespace {

// Sanitizer settings reach the launcher of a sanitizer build.
void passSanitizerOptions(std::vector<std::string>& environment) {
  // Only variables set in the test's own environment are passed on, each as "NAME=value".
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
}

}  // namespace

std::string LauncherProcess::binaryPath() { return QUORLIN_BINARY_DIR "/quorlin-mcp-launcher"; }

quorlin::testing::ChildProcess::Options LauncherProcess::childOptions(Options options) {
  passSanitizerOptions(options.environment);
  quorlin::testing::ChildProcess::Options child;
  child.argv = {binaryPath()};
  child.environment = std::move(options.environment);
  child.holdStdin = true;
  child.socketStdin = options.inputIsASocket;
  child.pipeStdout = !options.outputClosedAtStart;
  child.closeStdout = options.outputClosedAtStart;
  child.pipeStderr = true;
  return child;
}

LauncherProcess::LauncherProcess(Options options) : process_(childOptions(std::move(options))) {
  stdin_ = Descriptor(process_.releaseStdin());
  stdout_ = Descriptor(process_.releaseStdout());
  stderr_ = Descriptor(process_.releaseStderr());
  // Non-blocking, so a full pipe makes write fail with EAGAIN instead of stalling the loop; a
  // stream that was closed at start has no descriptor and is skipped.
  for (auto* fd : {&stdin_, &stdout_, &stderr_})
    if (*fd) setNonBlocking(fd->get());
}

LauncherProcess::~LauncherProcess() {
  // A launcher whose exit waitForExit recorded is already reaped and is left alone.
  if (!exitCode_) process_.terminate(Timeout(0));
}

std::string LauncherProcess::exchange(std::string_view input, std::size_t expected, Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  char buffer[65536];
  // The loop goes on while input is left for an open stdin or output is still short on an open
  // stdout.
  while ((!input.empty() && stdin_) || (output.size() < expected && stdout_)) {
    int wait = millisecondsUntil(deadline);
    if (wait == 0) break;
    pollfd entries[3] = {{stdin_.get(), static_cast<short>(input.empty() ? 0 : POLLOUT), 0},
                         {stdout_.get(), static_cast<short>(output.size() < expected ? POLLIN : 0), 0},
                         {stderr_.get(), POLLIN, 0}};
    if (::poll(entries, 3, wait) < 0 && errno != EINTR) break;
    if (entries[0].revents) {
      // Writes at most 65536 bytes per pass, and a partial write simply shortens input.
      ssize_t count = ::write(stdin_.get(), input.data(), std::min(input.size(), sizeof buffer));
      if (count > 0) input.remove_prefix(static_cast<std::size_t>(count));
      if (count < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    if (entries[1].revents) {
      // Never reads past `expected`: with 100 expected and 60 already read, at most 40 are asked
      // for, so later bytes stay for the next call.
      ssize_t count = ::read(stdout_.get(), buffer, std::min(expected - output.size(), sizeof buffer));
      if (count > 0) output.append(buffer, static_cast<std::size_t>(count));
      if (count == 0) break;
    }
    // Draining standard error here keeps the launcher from blocking on a full error pipe while
    // stdout is awaited.
    if (entries[2].revents) drainError(0);
  }
  return output;
}

void LauncherProcess::drainError(int waitMilliseconds) {
  if (!stderr_) return;
  pollfd entry{stderr_.get(), POLLIN, 0};
  // Only this poll waits; the reads below go on until the non-blocking descriptor has nothing
  // more.
  if (::poll(&entry, 1, waitMilliseconds) <= 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(stderr_.get(), buffer, sizeof buffer);
    if (count > 0) {
      errorText_.append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    // At end of stream the descriptor is dropped, so waitForError gives up and waitForExit sleeps
    // instead of polling it.
    if (count == 0) stderr_.reset();
    return;
  }
}

bool LauncherProcess::waitForError(std::string_view text, Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (errorText_.find(text) == std::string::npos) {
    int wait = millisecondsUntil(deadline);
    if (wait == 0 || !stderr_) return false;
    drainError(wait);
  }
  return true;
}

const std::string& LauncherProcess::errorText() {
  drainError(0);
  return errorText_;
}

std::optional<int> LauncherProcess::waitForExit(Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exitCode_) {
    if (hasExited()) {
      // Read before the launcher is reaped: its total is gone with it, and its number may be
      // another process's after that.
      cpuTimeAtExit_ = cpuTime();
      exitCode_ = process_.waitForExit();
      break;
    }
    int wait = millisecondsUntil(deadline);
    if (wait == 0) return std::nullopt;
    // Waiting on standard error both collects its lines and notices the exit (its end).
    if (stderr_) drainError(std::min(wait, 10));
    else std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
  }
  drainError(0);
  return exitCode_;
}

std::chrono::milliseconds LauncherProcess::cpuTime() const {
  if (exitCode_) return cpuTimeAtExit_;
  return quorlin::testing::processorTime(process_.pid()).value_or(cpuTimeAtExit_);
}

bool LauncherProcess::hasExited() const {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped so its pid stays its own for cpuTime. The si_pid check is
  // needed because WNOHANG returns 0 even when nothing has exited, and info stays zeroed then.
  return ::waitid(P_PID, static_cast<id_t>(process_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == process_.pid();
}

bool LauncherProcess::waitUntilInputTaken(Timeout timeout) {
  return quorlin::testing::waitUntilPipeDrained(stdin_.get(), timeout);
}

}  // namespace quorlin::launcher_test
