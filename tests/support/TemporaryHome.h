#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/EnvironmentScope.h"
#include "support/TemporaryFolder.h"

namespace quorlin::testing {

// A user of the test's own in one short /tmp folder, removed afterwards:
//   <root>/home     HOME            <root>/data     XDG_DATA_HOME
//   <root>/config   XDG_CONFIG_HOME <root>/cache    XDG_CACHE_HOME
//   <root>/run      XDG_RUNTIME_DIR (0700, as the runtime folder's owner check wants)
//   <root>/agent.log QUORLIN_LOG_FILE, and QUORLIN_SECRET_STORE=file, so no test reaches the
//   user's real keyring or the shared log.
// Every path the agent and the launcher use derives from these variables. With Scope::thisProcess
// (the default) this program's environment points here while the home lives, and so does this
// program's diagnostic log (platform::setShellLogFile, put back afterwards); with
// Scope::childProcesses only childEnvironment() does, for tests that start programs while their
// own threads read the environment.
class TemporaryHome {
 public:
  enum class Scope { thisProcess, childProcesses };

  // Throws std::runtime_error when no folder can be made.
  explicit TemporaryHome(Scope scope = Scope::thisProcess);
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return root() / name; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path dataHome() const { return root() / "data"; }
  std::filesystem::path configHome() const { return root() / "config"; }
  std::filesystem::path cacheHome() const { return root() / "cache"; }
  std::filesystem::path runtimeDir() const { return root() / "run"; }
  std::filesystem::path logFile() const { return root() / "agent.log"; }
  std::filesystem::path secretsRoot() const { return dataHome() / "quorlin" / "secrets"; }

  // The application-group container under a data folder, and its MCP socket.
  static std::filesystem::path containerIn(const std::filesystem::path& dataHome);
  std::filesystem::path container() const { return containerIn(dataHome()); }
  std::filesystem::path socketPath() const { return container() / "mcp.sock"; }
  // Creates the container under `dataHome` as the agent does: private folders of this user.
  static void makeContainerIn(const std::filesystem::path& dataHome);
  void makeContainer() const { makeContainerIn(dataHome()); }

  // Sets (or with nullopt removes) a variable of this home until it goes: in this program's
  // environment with Scope::thisProcess, and in childEnvironment() always.
  void setEnvironment(const std::string& name, const std::optional<std::string>& value);
  // The home's variables as "NAME=value", for a program the test starts.
  std::vector<std::string> childEnvironment() const;

 private:
  TemporaryFolder folder_;
  Scope scope_;
  std::map<std::string, std::optional<std::string>> variables_;
  EnvironmentScope environment_;
  std::optional<std::string> previousLogFile_;
};

}  // namespace quorlin::testing
