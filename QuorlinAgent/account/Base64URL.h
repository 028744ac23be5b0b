#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::account {

// Base64 of RFC 4648 section 4 with "+" as "-", "/" as "_" and no "=" padding: the form of
// PKCE values, OAuth state and the pieces of a JSON Web Token.
std::string base64URLEncode(std::string_view bytes);

// Standard base64 (section 4) with its padding; any other character, a length that is not a
// multiple of 4 or misplaced padding gives nothing.
std::optional<std::string> base64Decode(std::string_view text);

// The URL-safe form without padding, as the payload of a token carries it: "-" and "_" are
// mapped back and the padding is restored before the strict decode.
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace quorlin::account
