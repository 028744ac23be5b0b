#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumtaraRenderKit/Bytes.h"
#include "LumtaraRenderKit/bundle/DecodingError.h"

namespace quorlin::renderkit::json_fields {

// Where a value sits in a document while it is decoded: the document's name and the key path.
// The readers below follow one rule set for every bundle document: keys as spelled, unknown keys
// ignored, a missing or null required key fails, an integer field takes a whole number within a
// signed 64-bit integer (1920 and 1920.0, not 1920.5, a boolean or 2^63), a number field any
// number, no defaults.
class Where {
 public:
  Where(std::string_view document, std::string path = {}) : document_(document), path_(std::move(path)) {}

  Where key(std::string_view name) const;
  Where index(std::size_t i) const;
  [[noreturn]] void fail(DecodingError::Kind kind, std::string message) const;

 private:
  std::string_view document_;
  std::string path_;
};

// The deepest nesting of arrays and objects a bundle document may have. Printing, copying and
// comparing a value recurse once per level: a document nested deeper is refused before it is
// read, so no later walk of it can exhaust the stack.
constexpr int kDeepestNesting = 512;

// Parses a whole document. Text that is no JSON, and arrays and objects nested deeper than
// kDeepestNesting, are DecodingError::Kind::syntax; the reader's account of the fault is bounded
// in length like every quoted value.
nlohmann::json parse(const Bytes& bytes, std::string_view document);

const nlohmann::json& object(const nlohmann::json& value, const Where& where);
const nlohmann::json& array(const nlohmann::json& value, const Where& where);
// The value under a required key: missing is keyNotFound, null is valueNotFound.
const nlohmann::json& required(const nlohmann::json& object, const char* key, const Where& where);
// The value under an optional key, or nullptr when it is missing or null.
const nlohmann::json* optional(const nlohmann::json& object, const char* key);

std::string text(const nlohmann::json& value, const Where& where);
bool boolean(const nlohmann::json& value, const Where& where);
double number(const nlohmann::json& value, const Where& where);
std::int64_t integer(const nlohmann::json& value, const Where& where);

// Required fields of an object, read in the order the caller asks for them.
std::string textField(const nlohmann::json& object, const char* key, const Where& where);
bool booleanField(const nlohmann::json& object, const char* key, const Where& where);
double numberField(const nlohmann::json& object, const char* key, const Where& where);
std::int64_t integerField(const nlohmann::json& object, const char* key, const Where& where);
std::optional<std::string> optionalTextField(const nlohmann::json& object, const char* key, const Where& where);
std::optional<double> optionalNumberField(const nlohmann::json& object, const char* key, const Where& where);

// A required array under key, each element read by read(element, where).
template <typename Element, typename Read>
std::vector<Element> listField(const nlohmann::json& object, const char* key, const Where& where, Read read) {
  const Where at = where.key(key);
  const nlohmann::json& list = array(required(object, key, where), at);
  std::vector<Element> elements;
  elements.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) elements.push_back(read(list[i], at.index(i)));
  return elements;
}

// A JSON kind for messages: "an object", "a string", "null", ….
std::string kindName(const nlohmann::json& value);

// A value's compact JSON text for a message, as boundedText bounds a text: at most kQuotedLength
// bytes and then "…", strings quoted, arrays and objects nested below a few levels shown as […]
// and {…}. It reads no further into the value than it shows.
std::string valueText(const nlohmann::json& value);

}  // namespace quorlin::renderkit::json_fields
