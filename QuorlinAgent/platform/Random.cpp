/*
 * Fills a buffer from the kernel's getrandom, retrying until every byte is there. randomUUID
 * stamps 16 such bytes and prints them as grouped lower-case hex.
 */
#include "QuorlinAgent/platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::platform {

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may return fewer bytes than asked, so each piece is added at `filled` until
    // `count` is reached; a count of 0 makes no call and returns empty text.
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      throw Error(kRandomErrorDomain, error,
                  std::string("the random source failed: ") + std::generic_category().message(error));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string randomUUID() {
  auto bytes = randomBytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  // Each of the 16 bytes gives two hex digits, with a dash before bytes 4, 6, 8 and 10: 32 digits
  // and 4 dashes fill the 36 reserved.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    auto byte = static_cast<unsigned char>(bytes[i]);
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0f]);
  }
  return text;
}

}  // namespace quorlin::platform
