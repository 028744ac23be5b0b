#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::apps {

// One value of an XML property list. Texts keep their characters exactly; numbers, dates and
// data keep the text written in the file.
struct PropertyListValue {
  struct Entry;
  enum class Kind { string, integer, real, boolean, date, data, array, dictionary };
  Kind kind = Kind::string;
  std::string text;                      // string, integer, real, date, data
  bool boolean = false;                  // boolean
  std::vector<PropertyListValue> array;  // array
  std::vector<Entry> dictionary;         // dictionary, in file order

  // The value under `key` of a dictionary; nothing for another kind or a missing key.
  const PropertyListValue* find(std::string_view key) const;
  // The text under `key` when that value is a string.
  std::optional<std::string> stringValue(std::string_view key) const;
};

struct PropertyListValue::Entry {
  std::string key;
  PropertyListValue value;
};

// Reads an XML property list (expat; no entity declarations, nothing external is loaded). Nothing
// for malformed XML, another form (binary, OpenStep), an unknown element or a document without
// exactly one value under <plist>.
std::optional<PropertyListValue> parsePropertyList(std::string_view bytes);

// Writes a dictionary of strings as an XML property list: the Info.plist of a bundle that the
// tests and the bundle layout make.
std::string xmlPropertyList(const std::vector<std::pair<std::string, std::string>>& strings);

}  // namespace quorlin::apps
