#include "e2e/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace quorlin::e2e {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
  int stdinPipe[2] = {-1, -1};
  int stdoutPipe[2] = {-1, -1};
  if (options.holdStdin && ::pipe2(stdinPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.pipeStdout && ::pipe2(stdoutPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.holdStdin) posix_spawn_file_actions_adddup2(&actions, stdinPipe[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string output = options.outputFile ? options.outputFile->string() : "/dev/null";
  if (options.pipeStdout) {
    posix_spawn_file_actions_adddup2(&actions, stdoutPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

  // Its own process group, so that ending it never reaches the test.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  auto argv = pointers(options.argv);
  auto envp = pointers(options.environment);
  int error = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (options.holdStdin) {
    ::close(stdinPipe[0]);
    stdinFd_ = stdinPipe[1];
  }
  if (options.pipeStdout) {
    ::close(stdoutPipe[1]);
    stdoutFd_ = stdoutPipe[0];
  }
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.argv.front());
  }
}

ChildProcess::~ChildProcess() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0 && !exitCode_) terminate();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

bool ChildProcess::writeInput(const std::string& bytes) {
  if (stdinFd_ < 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(stdinFd_, bytes.data() + written, bytes.size() - written);
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(Patience patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (stdoutFd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd entry{stdoutFd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(stdoutFd_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<int> ChildProcess::waitForExit(Patience patience) {
  if (exitCode_ || pid_ <= 0) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::terminate(Patience patience) {
  if (pid_ <= 0 || exitCode_) return;
  ::kill(pid_, SIGTERM);
  if (waitForExit(patience)) return;
  ::kill(pid_, SIGKILL);
  waitForExit(std::chrono::seconds(10));
}

}  // namespace quorlin::e2e
