#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "QuorlinAgent/account/BearerSecretStorage.h"

namespace quorlin::app {

// The secret an HTTP client presents as "Bearer <secret>". It is made on first use, kept in the
// storage (the secret item "com.quorlin.agent.mcp"/"bearer-token" in the agent) and stays the
// same across launches until regenerated. Every storage error reaches the caller unchanged.
class AgentBearerStore {
 public:
  // `count` random bytes; throws when the source fails.
  using RandomSource = std::function<std::string(std::size_t count)>;

  static constexpr const char* kService = "com.quorlin.agent.mcp";
  static constexpr const char* kAccount = "bearer-token";

  explicit AgentBearerStore(std::shared_ptr<account::BearerSecretStorage> storage);
  AgentBearerStore(std::shared_ptr<account::BearerSecretStorage> storage, RandomSource random);

  // The stored secret, made and stored first when there is none. A failed write returns nothing
  // (it throws), so no secret is handed out that the next launch would not know.
  std::string currentToken();
  // Makes a new secret and writes it over the stored one.
  void regenerate();
  // Whether `presented` is the stored secret, compared in constant time. Never makes a secret:
  // with none stored, or an empty one, every text is refused.
  bool verify(std::string_view presented);

  // 64 lower-case hexadecimal digits of 32 random bytes. A random source that fails fails the
  // call: a predictable secret is never made.
  static std::string makeSecret(const RandomSource& random);

 private:
  std::shared_ptr<account::BearerSecretStorage> storage_;
  RandomSource random_;
};

// Equality of two texts whose time depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quorlin::app
