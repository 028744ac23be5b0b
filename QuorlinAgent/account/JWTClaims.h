#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Log.h"

namespace quorlin::account {

// The payload of a compact JSON Web Token as a JSON object, read without checking the signature
// or any claim; nothing when the token is not three non-empty pieces or the payload is not
// base64url of a JSON object.
std::optional<platform::Json> decodeJWTClaims(std::string_view token);

// The "sub" claim when it is a non-empty string.
std::optional<std::string> jwtSubject(std::string_view token);

// Writes one line about the token's issuer, audience and expiry, or why it could not be read.
void logTokenClaims(std::string_view token, const platform::LogFunction& log);

}  // namespace quorlin::account
