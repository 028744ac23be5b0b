#include "QuorlinAgent/account/SHA256.h"

#include <openssl/evp.h>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::account {

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw platform::Error("SHA256", 1, "SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digest = sha256(bytes);
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace quorlin::account
