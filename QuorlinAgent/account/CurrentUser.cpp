/*
 * Answers who is signed in and whether they are an administrator, from the token store's set.
 * currentUserID takes the shared set from current() and reads the identity token's subject through
 * a SubjectMemo keyed by the set's pointer. isAdminClaim loads a copy and searches each token's
 * claims for an administrator mark.
 */
#include "QuorlinAgent/account/CurrentUser.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/JWTClaims.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::account {
namespace {

// The email is lower-cased, but list entries are compared as they stand, so only lower-case
// entries can match.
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

// Precondition: tokens is non-null and holds an identity token. The lock is not held while
// decoding, so two threads may both decode, and the last to finish keeps its result.
std::optional<std::string> SubjectMemo::subjectOf(const std::shared_ptr<const AuthTokens>& tokens) {
  {
    std::lock_guard guard(mutex_);
    if (tokens_ == tokens) return subject_;
  }
  auto subject = jwtSubject(*tokens->idToken);
  std::lock_guard guard(mutex_);
  tokens_ = tokens;
  subject_ = subject;
  return subject;
}

std::optional<std::string> currentUserID(AuthTokenStore& store, platform::Date now, SubjectMemo& memo) {
  // One read of the store serves both questions, so they are asked of the same set.
  auto tokens = store.current();
  // The identity token is tested here because subjectOf dereferences it.
  if (!tokens || !AuthSession::isSignedIn(*tokens, now) || !tokens->idToken) return std::nullopt;
  return memo.subjectOf(tokens);
}

bool isAdminClaim(AuthTokenStore& store, platform::Date now, const std::string& claimNamespace,
                  const std::vector<std::string>& adminEmails) {
  auto tokens = store.load();
  if (!tokens || !AuthSession::isSignedIn(*tokens, now)) return false;
  // The access token comes first. Undecodable tokens are skipped, and the first token that marks
  // an administrator decides.
  std::vector<std::string> candidates{tokens->accessToken};
  if (tokens->idToken) candidates.push_back(*tokens->idToken);
  for (const auto& token : candidates) {
    auto claims = decodeJWTClaims(token);
    if (claims && claimsMarkAdmin(*claims, claimNamespace, adminEmails)) return true;
  }
  return false;
}

}  // namespace quorlin::account
