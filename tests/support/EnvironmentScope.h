#pragma once

#include <map>
#include <optional>
#include <string>

namespace quorlin::testing {

// Sets environment variables of this test program while it lives and puts the previous values
// back (or removes the variable) when it goes. Not for tests whose own threads read the
// environment at the same time: setenv and getenv do not synchronise.
class EnvironmentScope {
 public:
  EnvironmentScope() = default;
  ~EnvironmentScope();
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

  // Sets `name` to `value`, or removes it when `value` is empty (nullopt).
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorlin::testing
