#pragma once

// The top level of one JSON message, read as bytes. Both the agent's codec and
// quorlin-mcp-launcher read a message's id here, so the launcher sees each id exactly as the agent
// does; the launcher includes this header without linking anything of the agent, so it stays
// header-only and uses nothing but the standard library, nlohmann/json and the reader's own
// check of a text (JsonTextCheck.h).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "QuorlinAgent/platform/JsonTextCheck.h"

namespace quorlin::platform {

// A walk over the top level of a message as bytes, for the members a reader cannot give back as
// written (the id) or that are wanted without reading the whole message. It never descends:
// nested values are stepped over by counting brackets, so a message of any depth, or one whose
// strings are not UTF-8, costs one pass, and a walk that stops early costs only what it read.
class JsonTopLevel {
 public:
  static constexpr auto npos = std::string_view::npos;

  explicit JsonTopLevel(std::string_view bytes) : bytes_(bytes) {}

  // The text of the message's "id" member (the last one, as the reader keeps the last), or
  // nothing when the message has none or is not an object in its structure.
  std::optional<std::string_view> idText() {
    std::optional<std::string_view> found;
    bool whole = members(0, [&](std::string_view key, std::string_view value, bool) {
      if (keyIs(key, "id")) found = value;
      return true;
    });
    return whole ? found : std::nullopt;
  }

  // The text of the plain (unescaped) string member `name` of the object at `start`, as far as
  // the bytes go; nothing when it is not there or not a plain string.
  std::optional<std::string_view> plainString(std::size_t start, std::string_view name) {
    std::optional<std::string_view> found;
    members(start, [&](std::string_view key, std::string_view value, bool ended) {
      if (ended && isPlainKey(key, name) && value.size() >= 2 && value.front() == '"' && value.find('\\') == npos)
        found = value.substr(1, value.size() - 2);
      return true;
    });
    return found;
  }

  // Where the value of member `name` of the object at `start` begins, whether or not it ends
  // within the bytes; npos when it is not there.
  std::size_t memberStart(std::size_t start, std::string_view name) {
    std::size_t found = npos;
    members(start, [&](std::string_view key, std::string_view value, bool) {
      if (isPlainKey(key, name)) found = static_cast<std::size_t>(value.data() - bytes_.data());
      return true;
    });
    return found;
  }

  // Calls `seen(key, value, ended)` with each member's quoted key, value text and whether the
  // value ended within the bytes (else its text is the rest of them, and the walk stops), of the
  // object at `start`, in order, while `seen` returns true; true when the object ends there and
  // then the bytes (a walk `seen` stopped is never whole). `before(key)` is asked first, before
  // the value is stepped over: false stops the walk there, so that a walk looking for what comes
  // before a large value never reads it.
  template <class Seen, class Before>
  bool members(std::size_t start, Seen&& seen, Before&& before) const {
    std::size_t i = skipBlanks(start);
    if (!at(i, '{')) return false;
    i = skipBlanks(i + 1);
    if (at(i, '}')) return false;
    for (;;) {
      if (!at(i, '"')) return false;
      std::size_t keyEnd = endOfString(i);
      if (keyEnd == npos) return false;
      std::string_view key = bytes_.substr(i, keyEnd - i);
      i = skipBlanks(keyEnd);
      if (!at(i, ':')) return false;
      i = skipBlanks(i + 1);
      if (!before(key)) return false;
      std::size_t valueEnd = endOfValue(i);
      if (valueEnd == npos) {
        seen(key, bytes_.substr(i), false);
        return false;
      }
      if (!seen(key, bytes_.substr(i, valueEnd - i), true)) return false;
      i = skipBlanks(valueEnd);
      if (at(i, ',')) {
        i = skipBlanks(i + 1);
        continue;
      }
      return at(i, '}') && skipBlanks(i + 1) == bytes_.size();
    }
  }
  template <class Seen>
  bool members(std::size_t start, Seen&& seen) const {
    return members(start, std::forward<Seen>(seen), [](std::string_view) { return true; });
  }

  // Whether a quoted key reads as `name`; one written with escapes is read by the JSON reader.
  static bool keyIs(std::string_view quoted, std::string_view name) {
    if (isPlainKey(quoted, name)) return true;
    if (quoted.find('\\') == npos) return false;
    auto text = stringOfText(quoted);
    return text && *text == name;
  }

  // The text a JSON string token stands for, escapes read as the agent's reader reads them (a
  // lone surrogate as U+FFFD); nothing when it is no string token.
  static std::optional<std::string> stringOfText(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
    // Plain ASCII has nothing to read; anything else is read, and refused unless it is UTF-8.
    std::string_view inside = quoted.substr(1, quoted.size() - 2);
    if (quoted.back() == '"' && std::all_of(inside.begin(), inside.end(), [](char c) {
          return c != '\\' && c != '"' && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
        }))
      return std::string(inside);
    std::string wrapped;
    wrapped.reserve(quoted.size() + 2);
    wrapped.append("[").append(quoted).append("]");
    // One string nests no deeper than the array around it.
    auto read = tryReadJson(wrapped, 1);
    if (!read || read->size() != 1 || !(*read)[0].is_string()) return std::nullopt;
    return (*read)[0].get<std::string>();
  }

 private:
  static bool isPlainKey(std::string_view quoted, std::string_view name) {
    return quoted.size() == name.size() + 2 && quoted.substr(1, name.size()) == name;
  }

  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool at(std::size_t i, char c) const { return i < bytes_.size() && bytes_[i] == c; }

  std::size_t skipBlanks(std::size_t i) const {
    while (i < bytes_.size() && isBlank(bytes_[i])) ++i;
    return i;
  }

  // Just past the string whose quote is at i, or npos when it never ends.
  std::size_t endOfString(std::size_t i) const {
    std::size_t quote = npos;
    for (++i; i < bytes_.size();) {
      // The next quote is looked for again only once an escape has stepped over it.
      if (quote == npos || quote < i) quote = bytes_.find('"', i);
      if (quote == npos) return npos;
      std::size_t escape = bytes_.substr(0, quote).find('\\', i);
      if (escape == npos) return quote + 1;
      i = escape + 2;
    }
    return npos;
  }

  // Just past the value that starts at i, or npos when it never ends.
  std::size_t endOfValue(std::size_t i) const {
    if (i >= bytes_.size()) return npos;
    if (bytes_[i] == '"') return endOfString(i);
    if (bytes_[i] != '{' && bytes_[i] != '[') {
      std::size_t end = i;
      while (end < bytes_.size() && !isBlank(bytes_[end]) && !std::strchr(",}]", bytes_[end])) ++end;
      return end == i ? npos : end;
    }
    std::size_t depth = 0;
    for (; i < bytes_.size(); ++i) {
      char c = bytes_[i];
      if (c == '"') {
        i = endOfString(i);
        if (i == npos) return npos;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return npos;
  }

  std::string_view bytes_;
};

// Whether the text is one JSON number, by its grammar alone: a number too large for a double
// (1e999) is still an id to echo.
inline bool isJsonNumberText(std::string_view text) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// The key by which a cancel's "requestId" names a request's "id", from either read as a value: a
// string by its text, a number by its value as the JSON writer writes it back (7 and 7.0 differ,
// as they may for the client, while 1e3 and 1000.0 do not); nothing for any other value.
inline std::optional<std::string> idMatchKeyOfValue(const nlohmann::json& id) {
  if (id.is_string()) return "s" + id.get_ref<const std::string&>();
  if (id.is_number()) return "n" + id.dump();
  return std::nullopt;
}

// The same key from the id's text as the message wrote it.
inline std::optional<std::string> idMatchKey(std::string_view idText) {
  if (isJsonNumberText(idText)) {
    auto value = nlohmann::json::parse(idText, nullptr, /*allow_exceptions=*/false);
    // A number past what a double holds (1e999) is not read: its text is the key.
    return value.is_number() ? idMatchKeyOfValue(value) : "n" + std::string(idText);
  }
  if (auto text = JsonTopLevel::stringOfText(idText)) return "s" + *text;
  return std::nullopt;
}

}  // namespace quorlin::platform
