/*
 * Cuts UTF-8 text after a count of user-perceived characters, walking it one scalar at a time.
 * Each scalar either extends the current character or starts a new one, and the cut falls just
 * before the scalar that would start one too many, so a count of 0 gives empty text.
 */
#include "QuorlinAgent/account/TextPrefix.h"

#include <cstdint>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::account {
namespace {

// Decodes one scalar of valid UTF-8 at `i`; returns its length.
std::size_t scalarAt(std::string_view s, std::size_t i, std::uint32_t& scalar) {
  unsigned char lead = s[i];
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (i + length > s.size()) length = s.size() - i;
  // Masks off the lead byte's length bits: for three bytes, 0xFF >> 4 keeps the low four bits, so
  // E2 82 AC decodes to 0x20AC.
  scalar = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return length;
}

bool extendsCharacter(std::uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
         (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || (c >= 0x0900 && c <= 0x0903) ||
         (c >= 0x093A && c <= 0x094F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0xE0020 && c <= 0xE007F) ||
         c == 0x200D;
}

}  // namespace

std::string bodyText(std::string_view body) {
  if (!platform::isValidUTF8(body)) return {};
  return std::string(body);
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
  std::size_t characters = 0;
  bool joinNext = false;
  bool afterCR = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t scalar = 0;
    std::size_t length = scalarAt(text, i, scalar);
    bool extends = (extendsCharacter(scalar) || joinNext || (afterCR && scalar == '\n')) && i > 0;
    if (!extends) {
      if (characters == count) break;
      ++characters;
    }
    joinNext = scalar == 0x200D;
    afterCR = scalar == '\r';
    i += length;
  }
  return std::string(text.substr(0, i));
}

}  // namespace quorlin::account
