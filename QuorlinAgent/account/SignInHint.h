#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Defaults.h"

namespace quorlin::account {

// The sign-in hint shown under the sign-in button while nobody is signed in: a fixed reminder and,
// when the method used last on this machine is known, a second line naming it.
inline constexpr const char* kSignInHintText =
    "Use the same sign-in on every device. If you first signed up with Google, choose Continue with Google.";

// "Google", "email and password", "Apple"; nothing for "other" and any other text.
std::optional<std::string> signInMethodDisplayName(std::string_view method);

// "Last time you used <display name>." from "quorlin.lastSignInMethod" in `defaults`; nothing
// when the key is absent, not text, or names no known method.
std::optional<std::string> lastSignInHint(const platform::Defaults& defaults);

}  // namespace quorlin::account
