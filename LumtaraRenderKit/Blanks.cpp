/*
 * Trims leading and trailing blanks from UTF-8 text. Each blank is matched as a whole encoded
 * character, forward from the start and then backward from the end. The result is a view into the
 * caller's text, so that text must outlive it.
 */
#include "LumtaraRenderKit/Blanks.h"

namespace quorlin::renderkit {
namespace {

// The length of the blank that starts at text[i], or 0.
std::size_t blankAt(std::string_view text, std::size_t i) {
  // A byte past the end reads as 0, which matches no case, so a multi-byte blank cut short by the
  // end of the text is not a blank.
  const auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned b0 = byte(0);
  if (b0 == 0x20 || b0 == 0x09) return 1;
  if (b0 == 0xC2 && byte(1) == 0xA0) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  // Matches a run of third-byte values plus one further value. The >= 0x80 bound keeps any third
  // byte below 0x80 out.
  if (b0 == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF) && byte(2) >= 0x80) return 3;
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// The length of the blank that ends at text[end - 1], or 0.
std::size_t blankBefore(std::string_view text, std::size_t end) {
  // Tries lengths 1, 2 and 3 in turn. A 3-byte blank fails at lengths 1 and 2 because its trailing
  // bytes start no blank.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (blankAt(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trimBlanks(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t length = blankAt(text, start);
    if (length == 0) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t length = blankBefore(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(start, end - start);
}

}  // namespace quorlin::renderkit
