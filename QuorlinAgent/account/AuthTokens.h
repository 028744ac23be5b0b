#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::account {

// The domain of a token-endpoint reply that cannot be read.
inline constexpr const char* kAuthTokensErrorDomain = "AuthTokens";

// The signed-in state: one token set from the identity service.
struct AuthTokens {
  std::string accessToken;
  std::optional<std::string> idToken;
  std::optional<std::string> refreshToken;
  platform::Date expiresAt;
  std::string tokenType = "Bearer";

  bool operator==(const AuthTokens&) const = default;

  // Reads a token-endpoint reply ("access_token" required; "id_token", "refresh_token",
  // "expires_in", "token_type" optional, null as absent). The expiry is `now` plus "expires_in"
  // seconds, or 3600 without it, at the microsecond (what the stored document keeps). Throws Error(domain
  // kAuthTokensErrorDomain) whose description is fixed text: the reply carries tokens, so no part of it may reach a log
  // through the error.
  static AuthTokens fromTokenResponse(std::string_view body, platform::Date now);

  // The stored document: one compact JSON object, "expiresAt" in seconds since
  // 2001-01-01T00:00:00Z, "idToken" and "refreshToken" left out when absent.
  std::string encodeDocument() const;
  // Nothing when the document lacks "accessToken", "expiresAt" or "tokenType", or a member has
  // the wrong type.
  static std::optional<AuthTokens> decodeDocument(std::string_view document);
};

// Seconds since 2001-01-01T00:00:00Z, the reference date of the stored document.
double secondsSinceReferenceDate(platform::Date date);
platform::Date dateFromReferenceSeconds(double seconds);

}  // namespace quorlin::account
