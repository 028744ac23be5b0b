#include "QuorlinAgent/platform/SecretStoreProblems.h"

#include <utility>

namespace quorlin::platform {

SecretStoreProblems::SecretStoreProblems(LogFunction log) : log_(std::move(log)) {}

void SecretStoreProblems::report(const std::string& key, const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    auto [slot, added] = problems_.try_emplace(key, line);
    if (!added) {
      if (slot->second == line) return;
      slot->second = line;
    }
  }
  // Outside the lock: the log writes a file, and a log function may itself read the status.
  if (log_) log_(kLogPrefix + line);
}

void SecretStoreProblems::resolve(const std::string& key) {
  std::lock_guard lock(mutex_);
  problems_.erase(key);
}

std::vector<std::string> SecretStoreProblems::current() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  lines.reserve(problems_.size());
  for (const auto& [key, line] : problems_) lines.push_back(line);
  return lines;
}

}  // namespace quorlin::platform
