#pragma once

#include <string>
#include <string_view>

namespace quorlin::account {

// The sign-in method of an identity-token subject ("<connection>|<id>"): "google", "password",
// "apple" or "other".
std::string signInMethod(std::string_view subject);

}  // namespace quorlin::account
