#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Log.h"

namespace quorlin::platform {

// What the secret store refused or found open to other users, kept for the MCP status and told
// once to the log. A refused secret otherwise shows only as its effect (an HTTP client refused,
// a sign-in that does not outlive the process), far from its cause.
//
// Each problem has a key (what it is about: an item and an operation, or a folder) and one
// readable line. A problem is logged when it first appears under its key or its line changes,
// so a refusal that repeats on every request leaves one log line. Any thread.
class SecretStoreProblems {
 public:
  // `log` receives each new problem's line behind "secret store: ".
  explicit SecretStoreProblems(LogFunction log);

  // Records `line` under `key`; logs it unless the key already holds that line.
  void report(const std::string& key, const std::string& line);
  // The operation under `key` works again: its problem is dropped from the status.
  void resolve(const std::string& key);
  // The lines held now, in the order of their keys.
  std::vector<std::string> current() const;

  static constexpr const char* kLogPrefix = "secret store: ";

 private:
  const LogFunction log_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> problems_;
};

}  // namespace quorlin::platform
