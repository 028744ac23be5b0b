/*
 * Computes SHA-256 with OpenSSL's one-shot EVP_Digest and returns it either as raw bytes or as hex
 * text.
 */
#include "QuorlinAgent/account/SHA256.h"

#include <openssl/evp.h>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HexText.h"

namespace quorlin::account {

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Any failure, or a digest length other than 32, throws an Error instead of returning a partial
  // digest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw platform::Error("SHA256", 1, "SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256Hex(std::string_view bytes) { return platform::hexText(sha256(bytes)); }

}  // namespace quorlin::account
