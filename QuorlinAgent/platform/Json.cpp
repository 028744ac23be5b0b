#include "QuorlinAgent/platform/Json.h"

#include <cmath>
#include <cstdint>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

void writeString(std::string& out, std::string_view text) {
  if (!isValidUTF8(text)) throw Error("JSON", 1, "text is not valid UTF-8");
  out.push_back('"');
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needsEscape(c)) continue;
    // Plain bytes go out in one append per run; only the few that need it are escaped.
    out.append(text.substr(runStart, i - runStart));
    runStart = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(runStart));
  out.push_back('"');
}

void writeValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) throw Error("JSON", 2, "invalid number in JSON write");
      out += Json(d).dump();  // shortest text that reads back as the same double
      return;
    }
    case Json::value_t::string: writeString(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, element);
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
        writeString(out, key);
        out.push_back(':');
        writeValue(out, element);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: throw Error("JSON", 2, "value cannot be written as JSON");
  }
}

}  // namespace

std::string writeJson(const Json& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

Json readJson(std::string_view text) {
  Json value;
  try {
    value = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // Drop the library's bracketed tag; keep its description of what was wrong and where.
    std::string message = e.what();
    if (auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos)
      message.erase(0, end + 2);
    throw Error("JSON", e.id, message);
  }
  if (!value.is_object() && !value.is_array())
    throw Error("JSON", 3, "JSON text did not start with array or object");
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

bool isValidUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }

    int length;
    std::uint32_t codePoint;
    if ((c & 0xE0) == 0xC0) { length = 2; codePoint = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { length = 3; codePoint = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { length = 4; codePoint = c & 0x07; }
    else return false;
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    p += length;
  }
  return true;
}

}  // namespace quorlin::platform
