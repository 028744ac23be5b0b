/*
 * Computes SHA-256 in one libcrypto EVP_Digest call and renders bytes as lower-case hex. sha256Hex
 * chains the two, so it fails exactly when sha256 does.
 */
#include "QuorlinAgent/platform/Digest.h"

#include <openssl/evp.h>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::platform {
namespace {

constexpr const char* kDomain = "SHA256";
constexpr long long kDigestFailed = 1;
constexpr unsigned kSHA256Length = 32;

}  // namespace

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A call that succeeds but reports a length other than 32 also throws, so callers always get
  // exactly 32 bytes.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != kSHA256Length)
    throw Error(kDomain, kDigestFailed, "SHA-256 digest failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256Hex(std::string_view bytes) { return hexText(sha256(bytes)); }

std::string hexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    // The high nibble comes first: byte 0xa7 gives 'a' then '7'.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace quorlin::platform
