#include "QuorlinAgent/account/FormEncoding.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace quorlin::account {
namespace {

// The classification locale for letters and digits beyond ASCII; without it only ASCII
// letters and digits stay unencoded, which any form decoder reads the same.
locale_t unicodeLocale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

bool isASCIIAllowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Length of the well-formed UTF-8 sequence at `i` and its scalar; 0 when malformed.
std::size_t decodeScalar(const std::string& s, std::size_t i, std::uint32_t& scalar) {
  unsigned char lead = s[i];
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if (length == 0 || i + length > s.size()) return 0;
  scalar = lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char c = s[i + k];
    if ((c & 0xC0) != 0x80) return 0;
    scalar = (scalar << 6) | (c & 0x3F);
  }
  if ((length == 3 && scalar < 0x800) || (length == 4 && (scalar < 0x10000 || scalar > 0x10FFFF)) ||
      (scalar >= 0xD800 && scalar <= 0xDFFF))
    return 0;
  return length;
}

bool isUnicodeAlphanumeric(std::uint32_t scalar) {
  locale_t locale = unicodeLocale();
  return locale != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(scalar), locale);
}

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

}  // namespace

std::string formEncodeValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    unsigned char c = value[i];
    if (c < 0x80) {
      if (isASCIIAllowed(c)) out += char(c);
      else appendEscaped(out, c);
      ++i;
      continue;
    }
    std::uint32_t scalar = 0;
    std::size_t length = decodeScalar(value, i, scalar);
    if (length == 0) {
      appendEscaped(out, c);
      ++i;
      continue;
    }
    if (isUnicodeAlphanumeric(scalar)) out.append(value, i, length);
    else
      for (std::size_t k = 0; k < length; ++k) appendEscaped(out, static_cast<unsigned char>(value[i + k]));
    i += length;
  }
  return out;
}

std::vector<std::string> formEncode(const FormFields& fields) {
  std::vector<std::string> pieces;
  pieces.reserve(fields.size());
  for (const auto& [name, value] : fields) pieces.push_back(name + "=" + formEncodeValue(value));
  return pieces;
}

std::string formBody(const FormFields& fields) {
  std::string body;
  for (const auto& piece : formEncode(fields)) {
    if (!body.empty()) body += '&';
    body += piece;
  }
  return body;
}

}  // namespace quorlin::account
