#pragma once

#include <optional>
#include <string>

namespace quorlin::account {

// Where the MCP bearer secret is kept. Every operation may fail by throwing.
class BearerSecretStorage {
 public:
  virtual ~BearerSecretStorage() = default;
  // The stored secret text, or nothing when none is stored.
  virtual std::optional<std::string> read() = 0;
  // Stores `secret` in place of any stored one.
  virtual void write(const std::string& secret) = 0;
  // Removes the stored secret; nothing stored is no error.
  virtual void remove() = 0;
};

}  // namespace quorlin::account
