/*
 * Builds each AuthError case through one private constructor. It fills the platform error's
 * domain, its numeric code (the Case value) and a short diagnostic message, and keeps the kind,
 * text payload and status for callers to inspect.
 */
#include "QuorlinAgent/account/AuthError.h"

namespace quorlin::account {

AuthError::AuthError(Case kind, std::string text, std::int32_t status, std::string message)
    : platform::Error(kDomain, static_cast<long long>(kind), std::move(message)),
      kind_(kind),
      text_(std::move(text)),
      status_(status) {}

AuthError AuthError::authorizeFailed(std::string description) {
  // Unlike tokenExchangeFailed, the description also enters the message, e.g.
  // "authorizeFailed(x)".
  std::string message = "authorizeFailed(" + description + ")";
  return AuthError(Case::authorizeFailed, std::move(description), 0, std::move(message));
}

AuthError AuthError::tokenExchangeFailed(std::string body) {
  // The reply body stays in the payload only; it is the service's text, not something to echo.
  return AuthError(Case::tokenExchangeFailed, std::move(body), 0, "tokenExchangeFailed");
}

AuthError AuthError::keychain(std::int32_t status) {
  // The status is spelled into the message, e.g. 12 gives "keychain(12)".
  return AuthError(Case::keychain, {}, status, "keychain(" + std::to_string(status) + ")");
}

AuthError AuthError::notConfigured() { return AuthError(Case::notConfigured, {}, 0, "notConfigured"); }
AuthError AuthError::badRequest() { return AuthError(Case::badRequest, {}, 0, "badRequest"); }
AuthError AuthError::badCallback() { return AuthError(Case::badCallback, {}, 0, "badCallback"); }
AuthError AuthError::stateMismatch() { return AuthError(Case::stateMismatch, {}, 0, "stateMismatch"); }

}  // namespace quorlin::account
