/*
 * Byte-level UTF-8 helpers with no shared state: ASCII case folding and comparison,
 * scalar-by-scalar lower-casing, three trims built on one template that scans inward from both
 * ends, strict decimal parsing through std::from_chars, grapheme-cluster prefixes, NFC comparison
 * and control-character escaping. ICU decodes scalars, supplies character categories, break rules
 * and normalization. Its handles are owned by unique_ptr with closers, so every return path
 * releases them. Scalar walks cap their length at INT32_MAX because ICU's UTF-8 macros take
 * int32_t offsets.
 */
#include "QuorlinAgent/platform/Text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::platform {
namespace {

// Only "A" to "Z" change, so bytes of 0x80 and above, which make up every multi-byte UTF-8
// sequence, always pass unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// 0x09 to 0x0D are tab, LF, VT, FF and CR.
bool isASCIIWhitespace(UChar32 c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Tab is listed apart because its category is Cc, not Zs; U+00A0 and U+3000 are Zs.
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

bool isWhitespaceOrNewline(UChar32 c) {
  // The line breaks are added to the blanks: LF to CR, NEL and the line and paragraph separators.
  return isBlank(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The text without the scalars `trims` accepts at either end; a byte that is not well-formed
// UTF-8 ends the trimming on its side.
template <typename Trims>
std::string trimmed(std::string_view text, Trims trims) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    // U8_NEXT moves `next` past one scalar and sets c negative for an ill-formed sequence, which
    // ends the front scan.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !trims(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // U8_PREV never steps back before `start`, so the back scan cannot cross the front one;
    // all-trimmable text ends with start == end and gives "".
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !trims(c)) break;
    end = previous;
  }
  // "  a " with isBlank: start stops at 2, end moves from 4 back to 3, giving "a".
  return std::string(text.substr(start, end - start));
}

// Closers let unique_ptr call the matching ICU close function on every exit from prefixCharacters.
struct UTextCloser {
  void operator()(UText* text) const { utext_close(text); }
};
struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Text in normal form C, or nothing when ICU refuses it.
std::optional<std::string> normalFormC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // StringPiece takes an int32_t length, so longer text is refused rather than truncated.
  if (U_FAILURE(status) || text.size() > INT32_MAX) return std::nullopt;
  std::string normalized;
  // The sink appends into `normalized`; the input size is only a capacity hint.
  icu::StringByteSink<std::string> sink(&normalized, static_cast<int32_t>(text.size()));
  nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return normalized;
}

}  // namespace

std::string asciiLowercased(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
  return lower;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal returns false for texts of different lengths.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string lowercased(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::string result;
  result.reserve(text.size());
  for (int32_t position = 0; position < length;) {
    int32_t start = position;
    UChar32 c;
    U8_NEXT(bytes, position, length, c);
    // U8_NEXT has already moved past the ill-formed bytes (at least one), which are copied
    // unchanged.
    if (c < 0) {
      result.append(text.substr(start, position - start));
      continue;
    }
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t size = 0;
    // u_tolower is the simple one-to-one mapping, so each scalar gives exactly one scalar; a
    // buffer of U8_MAX_LENGTH bytes holds any one scalar's encoding.
    U8_APPEND_UNSAFE(encoded, size, u_tolower(c));
    result.append(reinterpret_cast<const char*>(encoded), size);
  }
  return result;
}

std::string trimmedASCIIWhitespace(std::string_view text) { return trimmed(text, isASCIIWhitespace); }

std::string trimmedBlanks(std::string_view text) { return trimmed(text, isBlank); }

std::string trimmedWhitespaceAndNewlines(std::string_view text) { return trimmed(text, isWhitespaceOrNewline); }

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is stripped so that the digit check sees digits only; "" and a lone "+" or "-" then
  // give nothing.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // A value outside the int64 range reports result_out_of_range, e.g. "9223372036854775808" gives
  // nothing.
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

namespace detail {

// The range check happens here in 64 bits; the template in Text.h narrows to T only after it
// passes against T's own bounds.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t least, std::uint64_t most) {
  // Into an unsigned value from_chars takes ASCII digits only: no sign, blank or locale's digit.
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // wholeNumber<std::uint16_t>("70000", 1, 65535) gives nothing; "00080" gives 80.
  if (value < least || value > most) return std::nullopt;
  return value;
}

}  // namespace detail

std::string bodyText(std::string_view body) {
  if (!isValidUTF8(body)) return {};
  return std::string(body);
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
  // A character is at least one byte: a text of no more bytes than wanted is whole.
  if (text.size() <= count) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  // Each ICU call leaves a failed status untouched and does nothing, so one check after the chain
  // covers all three calls.
  std::unique_ptr<UText, UTextCloser> utf8(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakIteratorCloser> characters(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_SUCCESS(status)) ubrk_setUText(characters.get(), utf8.get(), &status);
  // Without ICU's break rules (its data missing) scalars are counted: no scalar is cut at least.
  if (U_FAILURE(status)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    int32_t end = 0;
    // Fallback: U8_FWD_1 steps one scalar, or one ill-formed byte; "héllo" with count 2 stops at
    // byte 3, giving "hé".
    for (std::size_t taken = 0; taken < count && end < length; ++taken) U8_FWD_1(bytes, end, length);
    return std::string(text.substr(0, static_cast<std::size_t>(end)));
  }
  // Boundaries are native indexes of the UTF-8 text: byte offsets.
  int32_t end = ubrk_first(characters.get());
  for (std::size_t taken = 0; taken < count; ++taken) {
    int32_t next = ubrk_next(characters.get());
    // Fewer clusters than `count` yields the whole text; "e" plus U+0301 plus "x" with count 1
    // gives the three bytes of e with its accent.
    if (next == UBRK_DONE) return std::string(text);
    end = next;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  // Identical bytes are equal even when they are not UTF-8.
  if (a == b) return true;
  if (!isValidUTF8(a) || !isValidUTF8(b)) return false;
  auto normalA = normalFormC(a);
  auto normalB = normalFormC(b);
  // A normalization failure on either side gives false.
  return normalA && normalB && *normalA == *normalB;
}

namespace {

void appendEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

std::string escapedControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      appendEscape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      appendEscape(out, static_cast<unsigned char>(text[++i]));
    } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9: 0x2000 + (0xA8 - 0x80) = 0x2028.
      appendEscape(out, 0x2000u + (static_cast<unsigned char>(text[i + 2]) - 0x80u));
      i += 2;
    } else {
      // Any other byte, including ill-formed ones and the bytes of other multi-byte scalars, is
      // copied as is.
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace quorlin::platform
