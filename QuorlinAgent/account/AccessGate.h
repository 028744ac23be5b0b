#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Defaults.h"

namespace quorlin::account {

// Whether the signed-in account may use MCP: a flag and the id of the account it was granted
// for, in the application group's defaults where every program of the group reads it. A flag
// that belongs to another account counts as no flag. Keeps no state of its own; safe from any
// thread.
class AccessGate {
 public:
  static constexpr const char* userDefaultsKey = "com.quorlin.mcp_access";
  static constexpr const char* ownerKey = "com.quorlin.mcp_access.owner";

  // The suite "group.com.quorlin.shared", watched by the standard defaults' file watcher; the
  // standard defaults themselves when the suite is unavailable. The composition root opens it
  // once and hands it to every gate of the process.
  static std::shared_ptr<platform::Defaults> sharedAppGroupDefaults(
      const std::shared_ptr<platform::Defaults>& standard);

  explicit AccessGate(std::shared_ptr<platform::Defaults> defaults);

  const std::shared_ptr<platform::Defaults>& defaults() const { return defaults_; }

  // The flag alone, whoever it belongs to.
  bool isGranted() const;
  // True only for a non-empty id that owns a true flag.
  bool isGranted(const std::optional<std::string>& userID) const;
  // Writes the flag, then the owner: the id when granting to one, else no owner. A defaults
  // write that fails throws the store's error.
  void setGranted(bool granted, const std::optional<std::string>& userID);

 private:
  std::shared_ptr<platform::Defaults> defaults_;
};

}  // namespace quorlin::account
