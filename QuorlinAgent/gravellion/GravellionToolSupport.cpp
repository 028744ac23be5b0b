#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include "QuorlinAgent/platform/Random.h"

namespace quorlin::gravellion {

platform::Error gravellionError(long long code, std::string message) {
  return platform::Error("gravellion", code, std::move(message));
}

std::string newUUID() {
  std::string uuid = platform::randomUUID();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return uuid;
}

std::string isoDateTime(platform::Date date) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

namespace {

// One code point decoded from `text` at `position`; nothing (and one byte consumed) for bytes
// that are not well-formed UTF-8.
std::optional<char32_t> decodeUTF8(std::string_view text, std::size_t& position) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(position);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || position + length > text.size()) {
    ++position;
    return std::nullopt;
  }
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(position + i) & 0xC0) != 0x80) {
      ++position;
      return std::nullopt;
    }
    value = (value << 6) | (byte(position + i) & 0x3F);
  }
  position += length;
  return value;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The case tables of the C.UTF-8 locale, whatever the process's own locale is.
locale_t unicodeLocale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  // Leading: decode forwards until a code point that is not white space.
  for (std::size_t position = 0; position < text.size();) {
    std::size_t before = position;
    auto c = decodeUTF8(text, position);
    if (!c || !isWhitespaceOrNewline(*c)) {
      start = before;
      break;
    }
    start = position;
  }
  // Trailing: step back over whole code points.
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t position = begin;
    auto c = decodeUTF8(text, position);
    if (!c || position != end || !isWhitespaceOrNewline(*c)) break;
    end = begin;
  }
  return std::string(text.substr(start, end - start));
}

std::string lowercased(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  locale_t locale = unicodeLocale();
  for (std::size_t position = 0; position < text.size();) {
    std::size_t before = position;
    auto c = decodeUTF8(text, position);
    if (!c) {
      result.append(text.substr(before, position - before));
      continue;
    }
    char32_t lower = *c;
    if (*c < 0x80) {
      if (*c >= 'A' && *c <= 'Z') lower = *c + ('a' - 'A');
    } else if (locale != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*c), locale));
    }
    appendUTF8(result, lower);
  }
  return result;
}

std::optional<std::string> textArgumentValue(const platform::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string textOrEmpty(const platform::Json& arguments, std::string_view key) {
  return textArgumentValue(arguments, key).value_or(std::string());
}

}  // namespace quorlin::gravellion
