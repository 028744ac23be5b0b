/*
 * Starts external programs through posix_spawnp. runProcess connects the child's standard input,
 * output and error to pipes and makes it leader of a new process group. It then loops in poll,
 * feeding input and collecting output up to a cap, until the child has exited and both output
 * pipes have closed, or a deadline passes. On timeout it kills the whole group.
 * spawnDetachedProcess starts a program in a new session with /dev/null streams and reaps it on a
 * detached thread. Both go through spawn, which resets signal handling and closes every inherited
 * descriptor from 3 up.
 */
#include "QuorlinAgent/platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/FileDescriptor.h"

extern char** environ;

namespace quorlin::platform {
namespace {

// O_CLOEXEC keeps both ends out of any child; the child gets its ends only through the dup2 file
// actions, whose copies do not keep that flag.
struct Pipe {
  FileDescriptor read, write;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw Error(kProcessErrorDomain, errno, systemError("cannot make a pipe", errno).message());
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// The pointers point into `argv`'s strings and are valid only while it lives; the trailing null
// ends the array for exec.
std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Spawn attributes every child gets: default signal handling and an empty mask (the agent ignores
// SIGPIPE and may block signals on its threads), plus `flags`.
struct SpawnAttributes {
  posix_spawnattr_t value;
  explicit SpawnAttributes(short flags) {
    posix_spawnattr_init(&value);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&value, &none);
    posix_spawnattr_setsigdefault(&value, &defaults);
    posix_spawnattr_setflags(&value, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

// Throws Error for an empty program name or a failed spawn. posix_spawnp searches PATH, and
// without `environment` the child inherits the agent's own.
pid_t spawn(const std::vector<std::string>& argv, FileActions& actions, SpawnAttributes& attributes,
            const std::optional<std::vector<std::string>>& environment = std::nullopt) {
  if (argv.empty() || argv.front().empty()) throw Error(kProcessErrorDomain, EINVAL, "no program to start");
  // Descriptors that other threads opened without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  auto pointers = argumentVector(argv);
  std::vector<char*> environmentPointers;
  if (environment) environmentPointers = argumentVector(*environment);
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, argv.front().c_str(), &actions.value, &attributes.value, pointers.data(),
                             environment ? environmentPointers.data() : environ);
  if (error != 0)
    throw Error(kProcessErrorDomain, error,
                "cannot start " + argv.front() + ": " + std::generic_category().message(error));
  return pid;
}

// A child killed by SIGKILL (9) gives 128 + 9 = 137; a status that is neither an exit nor a signal
// gives -1.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

constexpr auto kGraceAfterExit = std::chrono::milliseconds(500);

// A child that stops reading its input must fail our write, not kill the agent.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A child slow to read then cannot stall the loop in write; partial writes are carried over in
// pendingInput.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& stdinBytes) {
  ProcessOptions options;
  options.timeout = timeout;
  options.stdinBytes = stdinBytes;
  return runProcess(argv, options);
}

// The loop waits only in poll, for the deadline at most, and ends once the child is reaped and
// both output pipes are closed or the deadline passes.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const auto timeout = options.timeout;
  const std::string& stdinBytes = options.stdinBytes;
  ignoreBrokenPipes();
  Pipe input, output, errors;
  input.open();
  output.open();
  errors.open();
  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.value, input.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions.value, output.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.value, errors.write.get(), 2);
  // A group of its own, so that a timeout also ends whatever the program started.
  SpawnAttributes attributes(POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes.value, 0);
  pid_t pid = spawn(argv, actions, attributes, options.environment);
  // Only once the parent's copies of the child's ends are closed can the reads see end of file and
  // the child see end of input.
  input.read.reset();
  output.write.reset();
  errors.write.reset();

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view pendingInput = stdinBytes;
  // With nothing to send, closing now gives the child end of input at once.
  if (pendingInput.empty()) input.write.reset();
  else setNonBlocking(input.write.get());
  // Readable when the child ends, so the loop below sleeps in poll alone.
  FileDescriptor exitFD(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  bool exited = false;
  int status = 0;
  auto reap = [&] {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // Whatever the program started may hold its output for long; a short grace is enough.
      deadline = std::min(deadline, std::chrono::steady_clock::now() + kGraceAfterExit);
    }
  };
  for (;;) {
    reap();
    // Closed pipes hold -1, which poll ignores.
    bool pipesOpen = output.read.get() >= 0 || errors.read.get() >= 0;
    if (exited && !pipesOpen) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;

    pollfd fds[4] = {{output.read.get(), POLLIN, 0},
                     {errors.read.get(), POLLIN, 0},
                     {input.write.get(), POLLOUT, 0},
                     {exited ? -1 : exitFD.get(), POLLIN, 0}};
    long long wait = left.count();
    // Without a pidfd nothing signals the exit, so poll wakes every 20 ms for waitpid to check.
    if (exitFD.get() < 0 && !exited) wait = std::min<long long>(wait, 20);
    if (::poll(fds, 4, static_cast<int>(wait)) < 0 && errno != EINTR) break;
    // Bytes past maxOutputBytes are read and dropped, so a chatty child never blocks on a full
    // pipe. For example, with a cap of 100 and 90 kept, a read of 30 keeps 10 and sets
    // outputTruncated. End of file or a real error closes that pipe.
    auto drain = [&](pollfd& fd, FileDescriptor& owner, std::string& into) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buffer[16384];
      ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got > 0) {
        auto room = options.maxOutputBytes - std::min(options.maxOutputBytes, into.size());
        auto kept = std::min(room, static_cast<std::size_t>(got));
        into.append(buffer, kept);
        if (kept < static_cast<std::size_t>(got)) result.outputTruncated = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) owner.reset();
    };
    drain(fds[0], output.read, result.out);
    drain(fds[1], errors.read, result.err);
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t wrote = ::write(fds[2].fd, pendingInput.data(), pendingInput.size());
      if (wrote > 0) pendingInput.remove_prefix(static_cast<std::size_t>(wrote));
      // A failed write, such as EPIPE once the child closed its input (SIGPIPE is ignored), or all
      // input written, closes the pipe so the child sees end of input.
      if ((wrote < 0 && errno != EINTR && errno != EAGAIN) || pendingInput.empty()) input.write.reset();
    }
  }

  // Any exit from the loop before the child was reaped counts as a timeout: the group is killed
  // through the negative pid and the child waited for. A child reaped whose pipes stayed open past
  // the grace keeps its real status.
  if (!exited) {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.exitCode = exitCodeOf(status);
  return result;
}

void spawnDetachedProcess(const std::vector<std::string>& argv) { spawnDetachedProcess(argv, nullptr); }

void spawnDetachedProcess(const std::vector<std::string>& argv, std::function<void(int exitCode)> onExit) {
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
  // POSIX_SPAWN_SETSID puts the child in a new session of its own.
  SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  pid_t pid = spawn(argv, actions, attributes);
  // Nobody waits for a browser; this thread only keeps the finished child from lingering.
  std::thread([pid, onExit = std::move(onExit)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!onExit) return;
    // onExit runs on the reaping thread, with a killed child mapped to 128 plus its signal.
    onExit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
  }).detach();
}

// Empty when /proc/self/exe cannot be read.
std::string executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// Raises the soft limit on open files to the hard limit; true at once if they are already equal.
bool raiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur == files.rlim_max) return true;
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

}  // namespace quorlin::platform
