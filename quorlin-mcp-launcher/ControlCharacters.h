#pragma once

#include <string>
#include <string_view>

namespace quorlin::launcher {

// `text` with every character that could end or disturb a line of standard error written as an
// escape, in the form the agent's diagnostic log uses, so that a user searching both finds the
// same text: line feed, carriage return and tab as \n, \r and \t; the other C0 controls, DEL, the
// C1 controls (U+0080 to U+009F) and the line and paragraph separators U+2028 and U+2029 as \u
// and four lower-case hex digits. Everything else, backslashes and bytes that are not UTF-8
// included, stays as it is.
inline std::string escapedControlCharacters(std::string_view text) {
  auto escape = [](std::string& out, unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xFu];
  };
  auto byteAt = [&text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned byte = byteAt(i);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      escape(out, byte);
    } else if (byte == 0xC2 && byteAt(i + 1) >= 0x80 && byteAt(i + 1) <= 0x9F) {
      escape(out, byteAt(++i));
    } else if (byte == 0xE2 && byteAt(i + 1) == 0x80 && (byteAt(i + 2) == 0xA8 || byteAt(i + 2) == 0xA9)) {
      escape(out, 0x2000u + byteAt(i + 2) - 0x80u);
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace quorlin::launcher
