#pragma once

#include <memory>
#include <optional>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::account {

inline constexpr const char* kAuthTokensService = "com.quorlin.auth";
inline constexpr const char* kAuthTokensAccount = "auth0-tokens";

// The stored token set: one secret item holding the token set's JSON document. Nothing is kept
// in memory, so a set written by another process is seen at the next load. Every successful
// save and clear ends with the owner-change check.
class AuthTokenStore {
 public:
  // The store of the process: the configured secret store, the shared epoch, the diagnostic log.
  static AuthTokenStore& shared();

  AuthTokenStore(std::shared_ptr<platform::SecretStore> secrets, AuthAccountEpoch& epoch, platform::LogFunction log);

  // The stored set, or nothing (missing item, store failure, undecodable document). Never throws.
  std::optional<AuthTokens> load();

  // Replaces the stored set. Throws AuthError::keychain with the store's status when the store
  // refuses; the previous set then stays stored and no owner change is announced.
  void save(const AuthTokens& tokens);

  // Removes the stored set; never throws. A store failure announces no owner change.
  void clear();

 private:
  std::shared_ptr<platform::SecretStore> secrets_;
  AuthAccountEpoch& epoch_;
  platform::LogFunction log_;
};

}  // namespace quorlin::account
