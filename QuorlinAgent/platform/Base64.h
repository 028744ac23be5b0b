#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform {

// Base64 of RFC 4648 section 4, padded with "=": the form of data values in a defaults file.
std::string base64Encode(std::string_view bytes);

// Strict standard base64: any character outside the alphabet (whitespace included), a length
// that is not a multiple of 4 or padding anywhere but the last one or two places gives nothing.
std::optional<std::string> base64Decode(std::string_view text);

// The URL-safe form of section 5: "+" as "-", "/" as "_" and no padding, as PKCE values, OAuth
// state and the pieces of a JSON Web Token carry it.
std::string base64URLEncode(std::string_view bytes);

// The URL-safe form back: "-" and "_" are mapped back and the padding is restored before the
// strict decode, so a length that no padding can mend gives nothing.
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace quorlin::platform
