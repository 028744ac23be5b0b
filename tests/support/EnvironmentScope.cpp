#include "support/EnvironmentScope.h"

#include <stdlib.h>

namespace quorlin::testing {
namespace {

// A test sets its environment before it starts what reads it; the agents it starts are processes
// of their own.
void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  else ::unsetenv(name.c_str());                         // NOLINT(concurrency-mt-unsafe)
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
