#pragma once

#include <string>
#include <string_view>

namespace quorlin::account {

// The 32 bytes of the SHA-256 digest (FIPS 180-4) of `bytes`.
std::string sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits, two per byte in order.
std::string sha256Hex(std::string_view bytes);

}  // namespace quorlin::account
