/*
 * Starts the built agent as a child process with a private set of folders. buildFolder finds the
 * build from this program's own executable link. agentEnvironment puts every writable location
 * under one root. spawnBuiltAgent runs the agent with exactly that environment and its output
 * discarded.
 */
#include "support/AgentProcess.h"

#include <fcntl.h>
#include <spawn.h>

namespace quorlin::bench {

std::filesystem::path buildFolder() {
  // The executable's folder's parent: for <build>/x/prog this gives <build>.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::vector<std::string> agentEnvironment(const std::filesystem::path& root, std::uint16_t httpPort) {
  return {"HOME=" + (root / "home").string(),
          "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_CACHE_HOME=" + (root / "cache").string(),
          "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "TMPDIR=" + (root / "tmp").string(),
          "QUORLIN_LOG_FILE=" + (root / "agent.log").string(),
          "QUORLIN_SECRET_STORE=file",
          "QUORLIN_HTTP_PORT=" + std::to_string(httpPort),
          "QUORLIN_BROWSER=/bin/true",
          "PATH=/usr/bin:/bin"};
}

pid_t spawnBuiltAgent(std::vector<std::string> environment, const std::filesystem::path& program) {
  std::vector<char*> variables;
  variables.reserve(environment.size() + 1);
  // The pointers point into the strings of `environment`, which is held by value here, so they
  // stay valid through posix_spawn. The trailing null ends the list, as posix_spawn requires.
  for (auto& variable : environment) variables.push_back(variable.data());
  variables.push_back(nullptr);
  std::string path = (program.empty() ? buildFolder() / "QuorlinAgent" : program).string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 are reopened on /dev/null in the child only, so the agent's output never
  // mixes with the benchmark's own.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, and pid may be left unset, so -1 is
  // stored again.
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, variables.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace quorlin::bench
