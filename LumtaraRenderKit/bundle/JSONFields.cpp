#include "LumtaraRenderKit/bundle/JSONFields.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quorlin::renderkit::json_fields {

using nlohmann::json;

Where Where::key(std::string_view name) const {
  std::string path = path_;
  if (!path.empty()) path += '.';
  path += name;
  return Where(document_, std::move(path));
}

Where Where::index(std::size_t i) const { return Where(document_, path_ + "[" + std::to_string(i) + "]"); }

void Where::fail(DecodingError::Kind kind, std::string message) const {
  throw DecodingError(kind, std::string(document_), path_, std::move(message));
}

json parse(const Bytes& bytes, std::string_view document) {
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& error) {
    Where(document).fail(DecodingError::Kind::syntax, std::string("not valid JSON: ") + error.what());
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

[[noreturn]] void mismatch(const json& value, const char* expected, const Where& where) {
  if (value.is_null())
    where.fail(DecodingError::Kind::valueNotFound, std::string("expected ") + expected + ", found null");
  where.fail(DecodingError::Kind::typeMismatch, std::string("expected ") + expected + ", found " + kindName(value));
}

}  // namespace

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
