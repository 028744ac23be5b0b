#pragma once

#include <string>
#include <string_view>

namespace quorlin::platform {

// SHA-256 through OpenSSL's libcrypto, and the one hex text of bytes. No state: any thread may
// call them.

// The 32 bytes of the SHA-256 digest (FIPS 180-4) of `bytes`. Throws Error (domain "SHA256")
// when libcrypto fails.
std::string sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits, two per byte in order. Throws as sha256.
std::string sha256Hex(std::string_view bytes);

// Each byte as two lower-case hexadecimal digits: the text form of digests, secrets and the
// random parts of names.
std::string hexText(std::string_view bytes);

}  // namespace quorlin::platform
