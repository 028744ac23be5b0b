/*
 * Starts a test's child processes with posix_spawnp and talks to them through pipes. For each
 * stream, the constructor picks a pipe, /dev/null, an output file or the test's own stderr. It
 * puts the child in its own process group and keeps only the test's ends of the pipes, and the
 * Pipe destructors close the child's ends after the spawn. writeInput, readLine and
 * waitUntilInputTaken work on the kept ends. waitForExit caches the exit code, so terminate and
 * the destructor skip a child that has already been reaped. The release functions hand a
 * descriptor to the caller, who must then close it.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

// POSIX provides environ but does not make any header declare it.
extern char** environ;

namespace quorlin::testing {
namespace {

// The pointers point into texts, so they stay valid only while texts is alive and unchanged; the
// trailing null ends argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size());
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Both ends of a pipe (or of a stream socket pair, the child reading one and the test writing the
// other) that no other child inherits; -1 each when not wanted.
struct Pipe {
  int read = -1;
  int write = -1;
  explicit Pipe(bool wanted, bool socket = false) {
    int ends[2];
    if (!wanted) return;
    // Close-on-exec keeps these ends out of any other child; dup2 in the file actions gives this
    // child copies on 0, 1 or 2 without the flag.
    int made = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC);
    // If this throws, both ends stay -1, and any Pipe already built closes its own ends.
    if (made != 0) throw std::runtime_error(socket ? "socketpair failed" : "pipe failed");
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Leaves -1 behind, so the destructor does not close the end that was kept.
  int take(int& end) { return std::exchange(end, -1); }
};

int release(int& fd) { return std::exchange(fd, -1); }

// The bytes written to `writeEnd` that its reader has not read yet; nothing for a descriptor that
// is neither a pipe nor a socket. A socket counts them on the writing end, a pipe on either.
std::optional<int> unreadBytes(int writeEnd) {
  struct stat status {};
  if (::fstat(writeEnd, &status) != 0) return std::nullopt;
  int unread = 0;
  // SIOCOUTQ counts a socket's bytes the peer has not read yet; FIONREAD counts the bytes waiting
  // in a pipe.
  if (::ioctl(writeEnd, S_ISSOCK(status.st_mode) ? SIOCOUTQ : FIONREAD, &unread) != 0) return std::nullopt;
  return unread;
}

}  // namespace

std::vector<std::string> thisEnvironment() {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) result.emplace_back(*entry);
  return result;
}

ChildProcess::ChildProcess(Options options) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  // socketStdin matters only when holdStdin is set.
  Pipe input(options.holdStdin, options.socketStdin), output(options.pipeStdout), error(options.pipeStderr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without holdStdin, the child reads /dev/null and sees end of file at once.
  if (options.holdStdin) posix_spawn_file_actions_adddup2(&actions, input.read, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // stdout and stderr that are not piped share this file, opened for append, so their writes
  // interleave without overwriting each other.
  std::string file = options.outputFile ? options.outputFile->string() : "/dev/null";
  // closeStdout wins over pipeStdout.
  if (options.closeStdout) posix_spawn_file_actions_addclose(&actions, 1);
  else if (options.pipeStdout) posix_spawn_file_actions_adddup2(&actions, output.write, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (options.pipeStderr) posix_spawn_file_actions_adddup2(&actions, error.write, 2);
  else if (!options.shareStderr)
    posix_spawn_file_actions_addopen(&actions, 2, file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

  // Its own process group, so that ending it never reaches the test.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes a new group whose id is the child's pid.
  posix_spawnattr_setpgroup(&attributes, 0);

  auto argv = pointers(options.argv);
  auto envp = pointers(options.environment);
  int failure = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) {
    // Cleared so the destructor does not try to end a child that was never started.
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.argv.front());
  }
  // Only the test's ends are kept; the child's ends close with the Pipe objects when the
  // constructor returns.
  stdinFd_ = input.take(input.write);
  stdoutFd_ = output.take(output.read);
  stderrFd_ = error.take(error.read);
}

ChildProcess::~ChildProcess() {
  closeInput();
  // Closing input first gives a child that waits for end of input its end; a child not yet reaped
  // is then terminated.
  if (pid_ > 0 && !exitCode_) terminate();
  for (int fd : {stdoutFd_, stderrFd_})
    if (fd >= 0) ::close(fd);
}

bool ChildProcess::writeInput(const std::string& bytes) {
  if (stdinFd_ < 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(stdinFd_, bytes.data() + written, bytes.size() - written);
    // Interrupted writes are retried; any other error, or a write of nothing, gives false after a
    // partial write.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool ChildProcess::waitUntilInputTaken(Patience patience) {
  return stdinFd_ >= 0 && waitUntilPipeDrained(stdinFd_, patience);
}

bool waitUntilPipeDrained(int writeEnd, Patience patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto unread = unreadBytes(writeEnd);
    if (!unread) return false;
    // Zero means the reader has taken every byte, not that it has acted on them.
    if (*unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Checks every 5ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::closeInput() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

std::optional<std::string> ChildProcess::readLine(Patience patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Bytes after the last newline stay in buffer_ for the next call; a final line without a
    // newline is never returned.
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline, or with no stdout pipe, this gives nothing and keeps any partial line.
    if (stdoutFd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd entry{stdoutFd_, POLLIN, 0};
    int polled = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A timeout or a poll error gives nothing.
    if (polled <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(stdoutFd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file or a read error gives nothing; the buffered text remains.
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<int> ChildProcess::waitForExit(Patience patience) {
  // Returns the cached code, or nothing if the child was never started.
  if (exitCode_ || pid_ <= 0) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child killed by a signal reports 128 plus its number, as shells do: SIGTERM (15) gives
      // 143.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    // A wait error other than EINTR, such as no such child, gives nothing.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::terminate(Patience patience) {
  if (pid_ <= 0 || exitCode_) return;
  ::kill(pid_, SIGTERM);
  // SIGKILL is sent only if SIGTERM did not end the child within patience.
  if (waitForExit(patience)) return;
  ::kill(pid_, SIGKILL);
  waitForExit(kPatience);
}

// Once released, the descriptor is no longer closed by the destructor.
int ChildProcess::releaseStdin() { return release(stdinFd_); }
int ChildProcess::releaseStdout() { return release(stdoutFd_); }
int ChildProcess::releaseStderr() { return release(stderrFd_); }

}  // namespace quorlin::testing
