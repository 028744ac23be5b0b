#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform {

// The agent's text helpers over UTF-8, backed by ICU where Unicode tables are needed. No state:
// any thread may call them. None throws on bytes that are not well-formed UTF-8; each says what
// it does with them.
//
//   if (equalsIgnoringASCIICase(name, "authorization")) …
//   std::string reason = prefixCharacters(bodyText(reply.body), 160);

// "A" to "Z" as "a" to "z", every other byte as it is: for names that protocols compare
// without case (schemes, hosts, header names), where a locale must not change the result.
std::string asciiLowercased(std::string_view text);

// Whether the texts are the same once "A" to "Z" are lower-cased.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

// The text in lower case, scalar by scalar (Unicode simple case mapping, so the length in
// scalars stays); bytes that are not UTF-8 are kept as they are.
std::string lowercased(std::string_view text);

// The text without the given kind of white space at either end. Trimming stops at a byte that
// is not well-formed UTF-8.
// ASCII white space: blank, tab, LF, VT, FF and CR.
std::string trimmedASCIIWhitespace(std::string_view text);
// Blanks: tab and the Unicode space separators (general category Zs, U+00A0 and U+3000 among
// them); line breaks stay.
std::string trimmedBlanks(std::string_view text);
// White space and line breaks: the blanks, LF, VT, FF, CR, U+0085 and the line and paragraph
// separators U+2028 and U+2029.
std::string trimmedWhitespaceAndNewlines(std::string_view text);

// A decimal integer: an optional "+" or "-", then one or more ASCII digits and nothing else (no
// blank, point or digit of another script), within the signed 64-bit range; nothing for any other
// text. How keys, builds and lengths that are integers written as text are read.
std::optional<std::int64_t> decimalInteger(std::string_view text);

namespace detail {
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t least, std::uint64_t most);
}  // namespace detail

// A whole number from `least` to `most`: one or more ASCII digits and nothing else (no sign, not
// even "+", no blank, point or digit of another script); leading zeros are read. Nothing for any
// other text and for a value outside the range, however many digits it has. How ports, address
// octets and bounds written as text are read.
//
//   auto port = wholeNumber<std::uint16_t>(text, 1, 65535);
template <std::unsigned_integral T>
std::optional<T> wholeNumber(std::string_view text, T least, T most) {
  auto value = detail::wholeNumber(text, least, most);
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

// The body of a reply as text for a log line or reason: the bytes when they are UTF-8, else "".
std::string bodyText(std::string_view body);

// The first `count` user-perceived characters of UTF-8 text (extended grapheme clusters: a
// base with its combining marks, an emoji ZWJ sequence, a flag, a Hangul syllable of jamo and
// CR LF each count once), so that none is cut in half. A shorter text is returned whole. A byte
// that is not UTF-8 counts as one character.
std::string prefixCharacters(std::string_view text, std::size_t count);

// The text with every character that could end or disturb a line written as an escape: line
// feed, carriage return and tab as \n, \r and \t; the other C0 controls, DEL, the C1 controls
// (U+0080 to U+009F) and the line and paragraph separators U+2028 and U+2029 as \u and four
// lower-case hex digits. Everything else, backslashes included, stays as it is.
std::string escapedControlCharacters(std::string_view text);

// Whether the texts are canonically equivalent: equal once both are in Unicode normal form C
// ("é" precomposed equals "e" with a combining acute accent). Not UTF-8 on either side: byte
// equality.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace quorlin::platform
