#pragma once

#include <exception>
#include <optional>
#include <string>

namespace quorlin::account {

inline constexpr const char* kSignInFailedPrefix = "Sign-in failed: ";

// What a view shows after an interactive sign-in threw `error`: nothing when the user cancelled
// it, it timed out or a newer sign-in replaced it (the user knows, or a newer attempt speaks for
// itself); otherwise "Sign-in failed: " and the error's description, so a browser that cannot
// start or an identity service that refuses is never silent.
std::optional<std::string> signInFailureMessage(const std::exception_ptr& error);

// The log line of the same failure, cancellations included: "<who>: sign-in failed: <description>"
// or "<who>: sign-in cancelled".
std::string signInFailureLogLine(const std::string& who, const std::exception_ptr& error);

}  // namespace quorlin::account
