/*
 * Writes each byte as two lower-case hex digits, high nibble first, so the text is twice the
 * input's length.
 */
#include "QuorlinAgent/platform/HexText.h"

namespace quorlin::platform {

std::string hexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace quorlin::platform
