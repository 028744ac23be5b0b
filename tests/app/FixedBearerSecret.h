#pragma once

// A bearer secret store that always holds the same secret, for the tests of the MCP surface and
// the loopback edge.

#include <optional>
#include <string>

#include "QuorlinAgent/account/BearerSecretStorage.h"

namespace quorlin::testing {

inline constexpr const char* kFixedBearerSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class FixedBearerSecret : public account::BearerSecretStorage {
 public:
  std::optional<std::string> read() override { return kFixedBearerSecret; }
  void write(const std::string&) override {}
  void remove() override {}
};

}  // namespace quorlin::testing
