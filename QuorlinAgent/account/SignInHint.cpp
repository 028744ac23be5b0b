/*
 * Builds the second hint line from the method stored under the last-sign-in key. A missing value
 * or an unknown method gives no line rather than a guess.
 */
#include "QuorlinAgent/account/SignInHint.h"

#include "QuorlinAgent/account/NativeAuthService.h"

namespace quorlin::account {

std::optional<std::string> signInMethodDisplayName(std::string_view method) {
  if (method == "google") return "Google";
  if (method == "password") return "email and password";
  if (method == "apple") return "Apple";
  return std::nullopt;
}

// For example, a stored "google" gives "Last time you used Google.".
std::optional<std::string> lastSignInHint(const platform::Defaults& defaults) {
  auto method = defaults.stringValue(kLastSignInMethodKey);
  if (!method) return std::nullopt;
  auto name = signInMethodDisplayName(*method);
  if (!name) return std::nullopt;
  return "Last time you used " + *name + ".";
}

}  // namespace quorlin::account
