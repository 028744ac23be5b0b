#include "LumtaraRenderKit/bundle/JSONFields.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "LumtaraRenderKit/BoundedText.h"

namespace quorlin::renderkit::json_fields {

using nlohmann::json;

namespace {

// The reader's own account of a syntax error is about 150 characters around the token it last
// read, which is the part that comes from the document.
constexpr std::size_t kSyntaxAccountLength = kQuotedLength + 200;
// How many levels of arrays and objects valueText shows.
constexpr int kShownNesting = 8;

// Whether the text opens more than limit arrays and objects inside one another, counting the
// brackets that stand outside strings. It runs before the reader, so a deep document is refused
// before a tree of it is built: two bytes a level make a small document a large tree. For text
// that is no JSON the count may differ from the reader's view, but such text is refused either
// way.
bool nestsDeeperThan(const Bytes& text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (const std::uint8_t c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Keys of a document (the texture map's) become part of a path, so each is bounded.
Where Where::key(std::string_view name) const {
  std::string path = path_;
  if (!path.empty()) path += '.';
  path += boundedText(name);
  return Where(document_, std::move(path));
}

Where Where::index(std::size_t i) const { return Where(document_, path_ + "[" + std::to_string(i) + "]"); }

void Where::fail(DecodingError::Kind kind, std::string message) const {
  throw DecodingError(kind, std::string(document_), path_, std::move(message));
}

json parse(const Bytes& bytes, std::string_view document) {
  const Where where(document);
  if (nestsDeeperThan(bytes, kDeepestNesting)) {
    where.fail(DecodingError::Kind::syntax,
               "not valid JSON: arrays and objects nested deeper than " + std::to_string(kDeepestNesting) + " levels");
  }
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& error) {
    where.fail(DecodingError::Kind::syntax, "not valid JSON: " + boundedText(error.what(), kSyntaxAccountLength));
  }
}

std::string kindName(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "a value of another kind";
  }
}

namespace {

// Appends the value's text until out passes limit; the depth bounds the recursion whatever the
// value holds.
void appendValueText(const json& value, std::string& out, std::size_t limit, int depth) {
  if (out.size() > limit) return;
  const bool isArray = value.is_array();
  if (!isArray && !value.is_object()) {
    // A string is cut before it is escaped, so a long one costs no more than a short one.
    out += value.is_string() ? json(boundedText(value.get_ref<const std::string&>(), limit)).dump() : value.dump();
    return;
  }
  if (depth == kShownNesting) {
    out += isArray ? "[\u2026]" : "{\u2026}";
    return;
  }
  out += isArray ? '[' : '{';
  bool first = true;
  for (auto element = value.begin(); element != value.end() && out.size() <= limit; ++element) {
    if (!first) out += ',';
    first = false;
    if (!isArray) out += json(boundedText(element.key(), limit)).dump() + ":";
    appendValueText(element.value(), out, limit, depth + 1);
  }
  out += isArray ? ']' : '}';
}

[[noreturn]] void mismatch(const json& value, const char* expected, const Where& where) {
  if (value.is_null())
    where.fail(DecodingError::Kind::valueNotFound, std::string("expected ") + expected + ", found null");
  where.fail(DecodingError::Kind::typeMismatch, std::string("expected ") + expected + ", found " + kindName(value));
}

}  // namespace

std::string valueText(const json& value) {
  std::string out;
  appendValueText(value, out, kQuotedLength, 0);
  return boundedText(out);
}

const json& object(const json& value, const Where& where) {
  if (!value.is_object()) mismatch(value, "an object", where);
  return value;
}

const json& array(const json& value, const Where& where) {
  if (!value.is_array()) mismatch(value, "an array", where);
  return value;
}

const json& required(const json& object, const char* key, const Where& where) {
  const auto found = object.find(key);
  if (found == object.end()) where.key(key).fail(DecodingError::Kind::keyNotFound, "required key is missing");
  if (found->is_null()) where.key(key).fail(DecodingError::Kind::valueNotFound, "required key is null");
  return *found;
}

const json* optional(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string text(const json& value, const Where& where) {
  if (!value.is_string()) mismatch(value, "a string", where);
  return value.get<std::string>();
}

bool boolean(const json& value, const Where& where) {
  if (!value.is_boolean()) mismatch(value, "a boolean", where);
  return value.get<bool>();
}

double number(const json& value, const Where& where) {
  if (!value.is_number()) mismatch(value, "a number", where);
  return value.get<double>();
}

std::int64_t integer(const json& value, const Where& where) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const std::uint64_t unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(unsignedValue);
    }
  } else if (value.is_number_float()) {
    // 2^63 is the first double past a signed 64-bit integer; -2^63 itself fits.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63) return static_cast<std::int64_t>(d);
  } else {
    mismatch(value, "a 64-bit integer", where);
  }
  where.fail(DecodingError::Kind::typeMismatch, "expected a 64-bit integer, found " + value.dump());
}

std::string textField(const json& object, const char* key, const Where& where) {
  return text(required(object, key, where), where.key(key));
}

bool booleanField(const json& object, const char* key, const Where& where) {
  return boolean(required(object, key, where), where.key(key));
}

double numberField(const json& object, const char* key, const Where& where) {
  return number(required(object, key, where), where.key(key));
}

std::int64_t integerField(const json& object, const char* key, const Where& where) {
  return integer(required(object, key, where), where.key(key));
}

std::optional<std::string> optionalTextField(const json& object, const char* key, const Where& where) {
  const json* value = optional(object, key);
  if (!value) return std::nullopt;
  return text(*value, where.key(key));
}

std::optional<double> optionalNumberField(const json& object, const char* key, const Where& where) {
  const json* value = optional(object, key);
  if (!value) return std::nullopt;
  return number(*value, where.key(key));
}

}  // namespace quorlin::renderkit::json_fields
