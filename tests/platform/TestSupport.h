#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/Process.h"

namespace quorlin::platform::testing {

// Sets environment variables for the life of the object and puts the old values back after.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder under /tmp (short, so socket paths fit), removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = "/tmp/qp-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temp HOME with every XDG folder inside it.
class TempHome {
 public:
  TempHome() {
    env_.set("HOME", folder_.path().string());
    env_.set("XDG_DATA_HOME", (folder_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (folder_.path() / "config").string());
    env_.set("XDG_CACHE_HOME", (folder_.path() / "cache").string());
    env_.set("XDG_RUNTIME_DIR", (folder_.path() / "run").string());
    std::filesystem::create_directories(folder_.path() / "run");
  }
  const std::filesystem::path& path() const { return folder_.path(); }
  ScopedEnvironment& environment() { return env_; }

 private:
  TempFolder folder_;
  ScopedEnvironment env_;
};

// Polls `condition` until it holds or `limit` passes; the bound of every asynchronous wait.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Helper processes: the test program started again with QUORLIN_TEST_HELPER=<name> runs only that
// helper (before any test) and exits with its result. A test file declares one with
//   QUORLIN_TEST_HELPER_PROCESS(name, [] { ...; return exitCode; });
inline constexpr const char* kHelperVariable = "QUORLIN_TEST_HELPER";

inline int maybeRunHelper(const char* name, int (*helper)()) {
  const char* wanted = ::getenv(kHelperVariable);
  if (wanted && std::string(wanted) == name) std::_Exit(helper());
  return 0;
}

#define QUORLIN_TEST_HELPER_PROCESS(name, ...)                                  \
  [[maybe_unused]] static const int quorlinHelperHook_##name =                  \
      ::quorlin::platform::testing::maybeRunHelper(#name, +(__VA_ARGS__))

inline std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs the named helper in a new process of this test program; `prefix` goes in front of the
// program (e.g. a wrapper such as dbus-run-session --).
inline ProcessResult runHelper(const std::string& name, std::chrono::milliseconds timeout,
                               const std::vector<std::string>& prefix = {}, const std::string& input = {}) {
  ScopedEnvironment env;
  env.set(kHelperVariable, name);
  std::vector<std::string> argv = prefix;
  argv.push_back(selfExecutable());
  return runProcess(argv, timeout, input);
}

}  // namespace quorlin::platform::testing
