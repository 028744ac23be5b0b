#include "QuorlinAgent/platform/Json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/JsonTextCheck.h"

namespace quorlin::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Every byte's form inside a written string: none for the bytes written as they are, else the
// escape written in its place.
struct StringEscapes {
  unsigned char length[256] = {};
  char text[256][7] = {};
};

constexpr StringEscapes makeStringEscapes() {
  StringEscapes escapes;
  auto set = [&escapes](unsigned char c, const char* text) {
    unsigned char length = 0;
    while (text[length] != '\0') {
      escapes.text[c][length] = text[length];
      ++length;
    }
    escapes.length[c] = length;
  };
  for (unsigned c = 0; c < 0x20; ++c) {
    const char form[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], '\0'};
    set(static_cast<unsigned char>(c), form);
  }
  set('"', "\\\"");
  set('\\', "\\\\");
  set('/', "\\/");
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  return escapes;
}

constexpr StringEscapes kStringEscapes = makeStringEscapes();

// The forms of kStringEscapes' output once more written inside a string: what a byte of a text
// value becomes when the JSON holding it is itself the text of a string value.
constexpr StringEscapes makeQuotedStringEscapes() {
  StringEscapes escapes;
  for (unsigned c = 0; c < 256; ++c) {
    const char plain[] = {static_cast<char>(c), '\0'};
    const char* first = kStringEscapes.length[c] == 0 ? plain : kStringEscapes.text[c];
    unsigned firstLength = kStringEscapes.length[c] == 0 ? 1 : kStringEscapes.length[c];
    unsigned char length = 0;
    for (unsigned i = 0; i < firstLength; ++i) {
      auto b = static_cast<unsigned char>(first[i]);
      if (kStringEscapes.length[b] == 0) {
        escapes.text[c][length++] = first[i];
        continue;
      }
      for (unsigned j = 0; j < kStringEscapes.length[b]; ++j) escapes.text[c][length++] = kStringEscapes.text[b][j];
    }
    // Bytes that stay as they are keep no form, as in kStringEscapes.
    escapes.length[c] = kStringEscapes.length[c] == 0 ? 0 : length;
  }
  return escapes;
}

constexpr StringEscapes kQuotedStringEscapes = makeQuotedStringEscapes();

// Whether any of the eight bytes in `word` is one the escapes name: below 0x20, '"', '\\' or
// '/'. Word-wide tests for a byte below a bound and for a byte equal to a value; a word with
// none of them goes out as it is.
constexpr bool mayNeedEscape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return (control | hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\')) |
          hasZeroByte(word ^ (ones * '/'))) != 0;
}

// What the writer writes: JSON text, or the bytes of that text as they stand inside a string
// value (its quotes and escapes escaped once more), so that JSON can be put into a string in
// the same pass that writes it.
enum class Form { plain, quoted };

template <Form form>
void writeString(std::string& out, std::string_view text) {
  constexpr const StringEscapes& escapes = form == Form::plain ? kStringEscapes : kQuotedStringEscapes;
  constexpr std::string_view quote = form == Form::plain ? std::string_view("\"") : std::string_view("\\\"");
  if (!isValidUTF8(text)) throw Error(kJsonErrorDomain, JsonErrorCode::notUTF8, "text is not valid UTF-8");
  out.append(quote);
  // Plain bytes go out in one append per run, passed over eight at a time; only the few that
  // need it are escaped.
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < size) {
    std::uint64_t eight;
    if (size - i >= 8 && (std::memcpy(&eight, data + i, 8), !mayNeedEscape(eight))) {
      i += 8;
      continue;
    }
    for (std::size_t end = std::min(i + 8, size); i < end; ++i) {
      auto c = static_cast<unsigned char>(data[i]);
      unsigned length = escapes.length[c];
      if (length == 0) continue;
      out.append(data + runStart, i - runStart);
      out.append(escapes.text[c], length);
      runStart = i + 1;
    }
  }
  out.append(data + runStart, size - runStart);
  out.append(quote);
}

// Numbers, literals and the punctuation of arrays and objects need no escape in either form.
template <Form form>
void writeValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) throw Error(kJsonErrorDomain, JsonErrorCode::notWritable, "invalid number in JSON write");
      char text[kJsonDoubleTextCapacity];
      out.append(text, writeJsonDouble(text, d));
      return;
    }
    case Json::value_t::string:
      writeString<form>(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        writeValue<form>(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        writeString<form>(out, key);
        out.push_back(':');
        writeValue<form>(out, element);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw Error(kJsonErrorDomain, JsonErrorCode::notWritable, "value cannot be written as JSON");
  }
}

// The parser's description without its tag and without the "last read" excerpt, which quotes
// the text (bytes that may not even be UTF-8): what was wrong and where is enough.
std::string plainDescription(std::string message) {
  if (auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos)
    message.erase(0, end + 2);
  if (auto excerpt = message.find("; last read: "); excerpt != std::string::npos) message.erase(excerpt);
  return message;
}

}  // namespace

char* writeJsonDouble(char (&buffer)[kJsonDoubleTextCapacity], double value) {
  // The JSON library's own shortest form, as its dump() writes a double, without building a value
  // and an output stream to write one number.
  return nlohmann::detail::to_chars(buffer, buffer + kJsonDoubleTextCapacity, value);
}

std::string writeJson(const Json& value) {
  std::string out;
  writeValue<Form::plain>(out, value);
  return out;
}

void appendJsonString(std::string& out, std::string_view text) { writeString<Form::plain>(out, text); }

void appendJsonAsString(std::string& out, const Json& value) {
  out.push_back('"');
  writeValue<Form::quoted>(out, value);
  out.push_back('"');
}

Json readJson(std::string_view text, std::size_t maximumDepth) {
  JsonTextCheck check = checkJsonText(text, maximumDepth);
  if (check.tooDeep)
    throw Error(kJsonErrorDomain, JsonErrorCode::tooDeep,
                "JSON text nests deeper than " + std::to_string(maximumDepth) + " levels");
  if (holdsNulByte(text)) throw Error(kJsonErrorDomain, JsonErrorCode::nulByte, "JSON text holds a NUL byte");
  std::string_view parsed = check.repaired ? std::string_view(*check.repaired) : text;
  Json value;
  try {
    value = Json::parse(parsed.begin(), parsed.end());
  } catch (const Json::parse_error& e) {
    throw Error(kJsonErrorDomain, e.id, plainDescription(e.what()));
  } catch (const Json::exception& e) {
    // The parser's other refusals quote what they refused ("number overflow parsing '1e999'").
    std::string message = plainDescription(e.what());
    if (auto quoted = message.find(" '"); quoted != std::string::npos) message.erase(quoted);
    throw Error(kJsonErrorDomain, e.id, message);
  }
  if (!value.is_object() && !value.is_array())
    throw Error(kJsonErrorDomain, JsonErrorCode::notObjectOrArray, "JSON text did not start with array or object");
  return value;
}

std::optional<Json> readJsonObject(std::string_view text) {
  try {
    Json value = readJson(text);
    if (value.is_object()) return value;
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::optional<std::int64_t> jsonWholeNumber(const Json& value) {
  // Unsigned first: the JSON library counts unsigned numbers as integers too.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 itself does not fit, -2^63 does; every whole double between casts exactly.
    if (!std::isfinite(d) || std::trunc(d) != d || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool isValidUTF8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    // Eight plain ASCII bytes at a time: most text the agent writes is ASCII.
    std::uint64_t eight;
    if (end - p >= 8 && (std::memcpy(&eight, p, 8), (eight & 0x8080808080808080ULL) == 0)) {
      p += 8;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace quorlin::platform
