#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Process.h"
#include "support/EnvironmentScope.h"

namespace quorlin::platform::testing {

// Helper processes: the test program started again with QUORLIN_TEST_HELPER=<name> runs only that
// helper (before any test) and exits with its result. A test file declares one with
//   QUORLIN_TEST_HELPER_PROCESS(name, [] { ...; return exitCode; });
inline constexpr const char* kHelperVariable = "QUORLIN_TEST_HELPER";

inline int maybeRunHelper(const char* name, int (*helper)()) {
  const char* wanted = ::getenv(kHelperVariable);
  if (wanted && std::string(wanted) == name) std::_Exit(helper());
  return 0;
}

#define QUORLIN_TEST_HELPER_PROCESS(name, ...)                 \
  [[maybe_unused]] static const int quorlinHelperHook_##name = \
      ::quorlin::platform::testing::maybeRunHelper(#name, +(__VA_ARGS__))

inline std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs the named helper in a new process of this test program; `prefix` goes in front of the
// program (e.g. a wrapper such as dbus-run-session --).
inline ProcessResult runHelper(const std::string& name, std::chrono::milliseconds timeout,
                               const std::vector<std::string>& prefix = {}, const std::string& input = {}) {
  quorlin::testing::EnvironmentScope env;
  env.set(kHelperVariable, name);
  std::vector<std::string> argv = prefix;
  argv.push_back(selfExecutable());
  return runProcess(argv, timeout, input);
}

}  // namespace quorlin::platform::testing
