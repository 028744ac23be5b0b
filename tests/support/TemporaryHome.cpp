/*
 * Builds a throwaway user's folders inside a TemporaryFolder and points HOME, the XDG variables,
 * the log file and the secret store at them. Each variable is recorded for childEnvironment().
 * With Scope::thisProcess, each variable is also set through an EnvironmentScope, and the shell
 * log file is redirected and restored on destruction.
 */
#include "support/TemporaryHome.h"

#include "QuorlinAgent/platform/Log.h"

namespace quorlin::testing {

TemporaryHome::TemporaryHome(Scope scope) : scope_(scope) {
  for (const auto& folder : {home(), dataHome(), configHome(), cacheHome(), runtimeDir()})
    std::filesystem::create_directories(folder);
  // The runtime folder becomes owner-only (0700), since create_directories leaves whatever mode
  // the umask gives.
  std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
  setEnvironment("HOME", home().string());
  setEnvironment("XDG_DATA_HOME", dataHome().string());
  setEnvironment("XDG_CONFIG_HOME", configHome().string());
  setEnvironment("XDG_CACHE_HOME", cacheHome().string());
  setEnvironment("XDG_RUNTIME_DIR", runtimeDir().string());
  setEnvironment("QUORLIN_LOG_FILE", logFile().string());
  setEnvironment("QUORLIN_SECRET_STORE", "file");
  // Only the process-wide scope swaps the shell log file, so under Scope::childProcesses
  // previousLogFile_ stays empty and the destructor restores nothing.
  if (scope_ == Scope::thisProcess) {
    previousLogFile_ = platform::shellLogFile();
    platform::setShellLogFile(logFile().string());
  }
}

TemporaryHome::~TemporaryHome() {
  if (previousLogFile_) platform::setShellLogFile(*previousLogFile_);
}

std::filesystem::path TemporaryHome::containerIn(const std::filesystem::path& dataHome) {
  return dataHome / "quorlin" / "group.com.quorlin.shared";
}

void TemporaryHome::makeContainerIn(const std::filesystem::path& dataHome) {
  std::filesystem::create_directories(containerIn(dataHome));
  using std::filesystem::perms;
  // The intermediate quorlin folder is made owner-only as well as the container itself.
  std::filesystem::permissions(dataHome / "quorlin", perms::owner_all);
  std::filesystem::permissions(containerIn(dataHome), perms::owner_all);
}

void TemporaryHome::setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  variables_[name] = value;
  if (scope_ == Scope::thisProcess) environment_.set(name, value);
}

std::vector<std::string> TemporaryHome::childEnvironment() const {
  std::vector<std::string> entries;
  // Variables set to nullopt are skipped, so a removed variable is absent from the child's list
  // rather than set to an empty value.
  for (const auto& [name, value] : variables_)
    if (value) entries.push_back(name + "=" + *value);
  return entries;
}

}  // namespace quorlin::testing
