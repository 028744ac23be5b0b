#pragma once

#include <string>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::account {

// Why a refresh gave no token set.
class AuthSessionError : public platform::Error {
 public:
  static constexpr const char* kDomain = "AuthSessionError";

  enum class Case {
    signedOut,           // the identity service refused; the stored set has been removed
    refreshUnavailable,  // a passing failure; the stored set is unchanged
    sessionChanged,      // the account or the stored set moved, or another set's refresh runs
  };

  static AuthSessionError signedOut(std::string reason) { return {Case::signedOut, std::move(reason)}; }
  static AuthSessionError refreshUnavailable(std::string reason) {
    return {Case::refreshUnavailable, std::move(reason)};
  }
  static AuthSessionError sessionChanged() { return {Case::sessionChanged, {}}; }

  Case kind() const { return kind_; }
  const std::string& reason() const { return reason_; }

 private:
  AuthSessionError(Case kind, std::string reason)
      : platform::Error(kDomain, static_cast<long long>(kind), describe(kind, reason)),
        kind_(kind),
        reason_(std::move(reason)) {}

  static std::string describe(Case kind, const std::string& reason) {
    switch (kind) {
      case Case::signedOut:
        return "signedOut(" + reason + ")";
      case Case::refreshUnavailable:
        return "refreshUnavailable(" + reason + ")";
      case Case::sessionChanged:
        return "sessionChanged";
    }
    return "sessionChanged";
  }

  Case kind_;
  std::string reason_;
};

}  // namespace quorlin::account
