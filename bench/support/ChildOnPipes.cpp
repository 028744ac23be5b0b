/*
 * Runs a program with its standard input and output on two pipes held by a Child. startLauncher
 * starts the built launcher that way, with only HOME and XDG_DATA_HOME in its environment.
 */
#include "support/ChildOnPipes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/AgentProcess.h"

namespace quorlin::bench {

Child::Child(std::vector<std::string> argv, std::vector<std::string> environment) {
  int in[2], out[2];
  // O_CLOEXEC keeps the original pipe ends out of the child, so the copies made on descriptors 0
  // and 1 are its only access to them.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> arguments, variables;
  for (auto& argument : argv) arguments.push_back(argument.data());
  for (auto& variable : environment) variables.push_back(variable.data());
  arguments.push_back(nullptr);
  variables.push_back(nullptr);
  int failure = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, arguments.data(), variables.data());
  // The child's ends are closed in the parent after the spawn. That way the child's exit reads as
  // end of stream on `output`, and closing `input` gives the child end of input.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (failure != 0) throw std::runtime_error("cannot start " + argv[0]);
  input = in[1];
  output = out[0];
}

Child::~Child() {
  // Closing input before SIGTERM lets a child that reads stdin see end of input, and waitpid then
  // reaps it.
  if (pid <= 0) return;
  ::close(input);
  ::close(output);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::unique_ptr<Child> startLauncher(const std::filesystem::path& home, const std::filesystem::path& dataHome) {
  return std::make_unique<Child>(
      std::vector<std::string>{(buildFolder() / "quorlin-mcp-launcher").string()},
      std::vector<std::string>{"HOME=" + home.string(), "XDG_DATA_HOME=" + dataHome.string()});
}

}  // namespace quorlin::bench
