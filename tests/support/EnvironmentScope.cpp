#include "support/EnvironmentScope.h"

#include <stdlib.h>

namespace quorlin::testing {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

EnvironmentScope::~EnvironmentScope() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

void EnvironmentScope::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) {
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  apply(name, value);
}

}  // namespace quorlin::testing
