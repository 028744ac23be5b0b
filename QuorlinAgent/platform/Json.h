#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform {

// JSON values in memory. Objects keep their keys in a std::map, so iteration is already in
// ascending byte order of the keys.
using Json = nlohmann::json;

// The one JSON writer of the agent: compact, object keys ascending at every depth, "/" written
// as "\/". Fails (throws Error, domain "JSON") on text that is not valid UTF-8 and on numbers
// that JSON cannot hold (NaN, infinities).
std::string writeJson(const Json& value);
// Appends `text` to `out` as the writer writes a string value: quoted and escaped. Throws as
// writeJson does on text that is not valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);
// Appends writeJson(value) as a string value: the bytes appendJsonString(out, writeJson(value))
// appends, written in one pass without the text in between. Throws as writeJson does; `out`
// may then hold part of the value.
void appendJsonAsString(std::string& out, const Json& value);

// Room enough for any text writeJsonDouble writes.
inline constexpr std::size_t kJsonDoubleTextCapacity = 32;
// Writes the writer's text of a finite double into `buffer` and returns where it ends: the
// shortest text that reads back as the same value, with ".0" on a whole one ("1.5", "100.0",
// "1e+300"). The one formatting of a double, for the writer and for whoever must tell whether a
// text is the writer's own. Any thread.
char* writeJsonDouble(char (&buffer)[kJsonDoubleTextCapacity], double value);

// The domain of the JSON reader's and writer's errors.
inline constexpr const char* kJsonErrorDomain = "JSON";

// The codes of the JSON reader's and writer's errors (domain kJsonErrorDomain). A malformed text
// carries the parser's own number (101 and up) instead.
namespace JsonErrorCode {
inline constexpr long long notUTF8 = 1;
inline constexpr long long notWritable = 2;
inline constexpr long long notObjectOrArray = 3;
inline constexpr long long tooDeep = 4;
inline constexpr long long nulByte = 5;
}  // namespace JsonErrorCode

// How deep the reader lets a text nest unless told otherwise. Every walk of a value (copy,
// comparison, the writer) recurses once per level, so the bound is what keeps a hostile text
// from overflowing a thread's stack; it is far above any document the agent keeps, which may
// hold a request's arguments a few levels down.
inline constexpr std::size_t kJsonDefaultMaximumDepth = 512;

// The JSON reader: the whole text must be one object or one array; anything else, or malformed
// text, throws Error (domain "JSON") with the reader's description, which never quotes the
// text. A text whose arrays and objects nest deeper than `maximumDepth` (the outermost counts as
// 1) fails with JsonErrorCode::tooDeep before anything is built. An escaped surrogate without
// its other half ("\ud83d", as JavaScript writes a string cut inside a pair) reads as U+FFFD.
Json readJson(std::string_view text, std::size_t maximumDepth = kJsonDefaultMaximumDepth);

// The reader for text that must hold one object (a reply, a stored document): the object, or
// nothing for malformed text and for any other value.
std::optional<Json> readJsonObject(std::string_view text);

// A JSON number holding a whole value of the signed 64-bit range: 3 and 3.0 are, 2.5, NaN and
// numbers past the range are not, nor is any value that is not a number. Services write ids and
// counts either way, so a float with no fraction counts as whole. Any thread.
std::optional<std::int64_t> jsonWholeNumber(const Json& value);

// The length of the UTF-8 sequence at the start of `bytes` when it begins past ASCII, or 0 when
// it is no sequence: a lead byte and its continuation bytes, and no overlong form, surrogate or
// value past U+10FFFF. The one reading of UTF-8, for isValidUTF8 and for passes of their own over
// a text.
inline std::size_t utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || bytes.size() < length) return 0;
  std::uint32_t codePoint = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kMinimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

}  // namespace quorlin::platform
