#pragma once

#include <optional>
#include <string>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::account {

// What one refresh-token grant came to.
struct AuthRefreshOutcome {
  enum class Kind { refreshed, rejected, transient };
  Kind kind;
  std::optional<AuthTokens> tokens;  // refreshed only
  std::string reason;                // rejected and transient

  static AuthRefreshOutcome refreshed(AuthTokens tokens) { return {Kind::refreshed, std::move(tokens), {}}; }
  static AuthRefreshOutcome rejected(std::string reason) { return {Kind::rejected, std::nullopt, std::move(reason)}; }
  static AuthRefreshOutcome transient(std::string reason) { return {Kind::transient, std::nullopt, std::move(reason)}; }
};

// One OAuth 2 refresh-token grant against "<identity base>/oauth/token", sorted into new
// tokens, a refusal (sign in again) or a passing failure. Stateless and never throws; any
// number of refreshes may run at once.
class AuthRefreshClient {
 public:
  AuthRefreshClient(std::string identityBase, std::string clientID, platform::SendFunction transport,
                    platform::Now now = platform::systemNow);

  AuthRefreshOutcome refresh(const AuthTokens& current) const;

 private:
  std::string identityBase_;
  std::string clientID_;
  platform::SendFunction transport_;
  platform::Now now_;
};

}  // namespace quorlin::account
