#pragma once

// What the JSON reader checks and repairs in a text before it parses it, and its verdict on a
// text without its error. The agent's reader (platform::readJson) and quorlin-mcp-launcher both
// read messages through here, so that the launcher accepts, refuses and repairs a message exactly
// as the agent does; the launcher includes this header without linking anything of the agent, so
// it stays header-only and uses nothing but the standard library and nlohmann/json.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorlin::platform {

// What one pass over a text tells before it is parsed: whether it nests too deep, and the text
// with every lone surrogate escape replaced by "\ufffd", when it has one. The pass keeps no
// stack, so any nesting costs it nothing; the parser that follows keeps its own on the heap.
struct JsonTextCheck {
  bool tooDeep = false;
  std::optional<std::string> repaired;
};

namespace detail {

inline std::optional<std::uint32_t> hexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') unit |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return unit;
}

inline bool isHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool isLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// How many bytes the escape starting at text[at] (a backslash) spans, a surrogate pair counting
// as one escape; `lone` tells a surrogate without its other half. Malformed escapes are left to
// the parser, which names them.
inline std::size_t escapeLength(std::string_view text, std::size_t at, bool& lone) {
  lone = false;
  if (at + 1 >= text.size() || text[at + 1] != 'u') return 2;
  auto unit = hexUnit(text, at + 2);
  if (!unit) return 2;
  if (isHighSurrogate(*unit) && text.substr(at + 6, 2) == "\\u") {
    auto next = hexUnit(text, at + 8);
    if (next && isLowSurrogate(*next)) return 12;
  }
  lone = isHighSurrogate(*unit) || isLowSurrogate(*unit);
  return 6;
}

// The index of the first `byte` at or after `from`, or the size of the text when there is none.
inline std::size_t findByte(std::string_view text, std::size_t from, char byte) {
  if (from >= text.size()) return text.size();
  const void* found = std::memchr(text.data() + from, byte, text.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

}  // namespace detail

// The pass the reader makes over `text` before it parses it; arrays and objects deeper than
// `maximumDepth` (the outermost counting as 1) make it too deep, and it stops there.
inline JsonTextCheck checkJsonText(std::string_view text, std::size_t maximumDepth) {
  JsonTextCheck check;
  std::size_t depth = 0;
  bool inString = false;
  constexpr std::size_t kNotSought = std::string_view::npos;
  std::size_t quote = kNotSought;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > maximumDepth) {
          check.tooDeep = true;
          return check;
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      ++i;
      continue;
    }
    // Inside a text only its closing quote and its escapes matter: find them at memchr's pace.
    // The next quote is looked for again only once an escape has stepped over it.
    if (quote < i || quote == kNotSought) quote = detail::findByte(text, i, '"');
    std::size_t escape = detail::findByte(text.substr(0, quote), i, '\\');
    if (escape == quote) {
      inString = false;
      i = quote + 1;
      continue;
    }
    i = escape;
    bool lone = false;
    std::size_t length = detail::escapeLength(text, i, lone);
    if (lone) {
      // Same length as the escape it replaces, so the rest of the text keeps its offsets.
      if (!check.repaired) check.repaired.emplace(text);
      check.repaired->replace(i, 6, "\\ufffd");
    }
    i += length;
  }
  return check;
}

// The parser takes a NUL byte for the end of the text and would accept whatever follows it;
// JSON has no place for one, not even inside a text.
inline bool holdsNulByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The value platform::readJson(text, maximumDepth) reads, or nothing where it fails: for a
// reader that needs to know only whether the agent reads a text, and what, not why it refuses it.
inline std::optional<nlohmann::json> tryReadJson(std::string_view text, std::size_t maximumDepth) {
  JsonTextCheck check = checkJsonText(text, maximumDepth);
  if (check.tooDeep || holdsNulByte(text)) return std::nullopt;
  std::string_view parsed = check.repaired ? std::string_view(*check.repaired) : text;
  auto value = nlohmann::json::parse(parsed.begin(), parsed.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  return value;
}

}  // namespace quorlin::platform
