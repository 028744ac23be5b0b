#pragma once

#include <cstdint>
#include <string>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::account {

// The failures of the sign-in and of the token store. The cases carry no user-facing texts of
// their own: the callers decide what, if anything, the user sees.
class AuthError : public platform::Error {
 public:
  static constexpr const char* kDomain = "AuthError";

  enum class Case {
    authorizeFailed,
    tokenExchangeFailed,
    keychain,
    notConfigured,
    badRequest,
    badCallback,
    stateMismatch
  };

  static AuthError authorizeFailed(std::string description);
  static AuthError tokenExchangeFailed(std::string body);
  static AuthError keychain(std::int32_t status);
  static AuthError notConfigured();
  static AuthError badRequest();
  static AuthError badCallback();
  static AuthError stateMismatch();

  Case kind() const { return kind_; }
  // The text payload of authorizeFailed and tokenExchangeFailed; empty otherwise.
  const std::string& text() const { return text_; }
  // The status payload of keychain; 0 otherwise.
  std::int32_t status() const { return status_; }

 private:
  AuthError(Case kind, std::string text, std::int32_t status, std::string message);
  Case kind_;
  std::string text_;
  std::int32_t status_;
};

}  // namespace quorlin::account
