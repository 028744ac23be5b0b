#include "QuorlinAgent/account/CurrentUser.h"

#include <algorithm>

#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/JWTClaims.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::account {
namespace {

bool claimsMarkAdmin(const platform::Json& claims, const std::string& claimNamespace,
                     const std::vector<std::string>& adminEmails) {
  // Without a configured namespace there is no administrator claim to look for.
  if (!claimNamespace.empty()) {
    auto admin = claims.find(claimNamespace + "/isAdmin");
    if (admin != claims.end() && admin->is_boolean() && admin->get<bool>()) return true;
  }
  auto email = claims.find("email");
  if (email == claims.end() || !email->is_string()) return false;
  std::string address = platform::asciiLowercased(email->get<std::string>());
  return std::find(adminEmails.begin(), adminEmails.end(), address) != adminEmails.end();
}

}  // namespace

std::optional<std::string> currentUserID(AuthTokenStore& store, platform::Date now) {
  // One load serves both questions, so they are asked of the same set.
  auto tokens = store.load();
  if (!tokens || !AuthSession::isSignedIn(*tokens, now) || !tokens->idToken) return std::nullopt;
  return jwtSubject(*tokens->idToken);
}

bool isAdminClaim(AuthTokenStore& store, platform::Date now, const std::string& claimNamespace,
                  const std::vector<std::string>& adminEmails) {
  auto tokens = store.load();
  if (!tokens || !AuthSession::isSignedIn(*tokens, now)) return false;
  std::vector<std::string> candidates{tokens->accessToken};
  if (tokens->idToken) candidates.push_back(*tokens->idToken);
  for (const auto& token : candidates) {
    auto claims = decodeJWTClaims(token);
    if (claims && claimsMarkAdmin(*claims, claimNamespace, adminEmails)) return true;
  }
  return false;
}

std::optional<std::string> currentUserID() { return currentUserID(AuthTokenStore::shared(), platform::systemNow()); }

bool isAdminClaim() {
  return isAdminClaim(AuthTokenStore::shared(), platform::systemNow(), platform::Config::adminClaimNamespace(),
                      platform::Config::adminEmails());
}

}  // namespace quorlin::account
