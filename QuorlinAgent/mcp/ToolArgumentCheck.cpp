/*
 * Walks a schema and a value together, depth first, and stops at the first departure, returning
 * its message with the value's path. check tests type, enum and numeric bounds on the value
 * itself. It then hands objects to checkMembers and arrays to checkElements, which call check
 * again for each member or element with a longer path. The empty path is shown as "arguments", but
 * member paths grow from the raw path, so top-level members carry no prefix.
 */
#include "QuorlinAgent/mcp/ToolArgumentCheck.h"

#include <algorithm>
#include <cstdint>

namespace quorlin::mcp {
namespace {

// A whole-valued number, 5.0 included, is named "integer"; other numbers are "number".
const char* jsonTypeName(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return platform::jsonWholeNumber(value) ? "integer" : "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

// A value as a message shows it: JSON, a slash as the client wrote it rather than escaped as the
// agent's writer sends it on the wire.
std::string shown(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The singular is used only for a count equal to 1: minItems 3 gives "3 elements".
std::string elements(const Json& count) { return shown(count) + (count == 1 ? " element" : " elements"); }

bool hasType(const Json& value, const std::string& type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number() && platform::jsonWholeNumber(value).has_value();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "null") return value.is_null();
  return false;
}

// Joins a type list for the message, so ["string","null"] becomes "string or null". Entries that
// are not strings are shown as JSON.
std::string joinedTypes(const Json& types) {
  std::string joined;
  for (const auto& type : types) {
    if (!joined.empty()) joined += " or ";
    joined += type.is_string() ? type.get<std::string>() : shown(type);
  }
  return joined;
}

class Checker {
 public:
  // `path` is what the message names ("sources[0].ref").
  std::optional<std::string> check(const Json& schema, const Json& value, const std::string& path) const {
    // A schema that is not an object constrains nothing.
    if (!schema.is_object()) return std::nullopt;
    const std::string& name = path.empty() ? kWhole : path;

    if (auto type = schema.find("type"); type != schema.end()) {
      // A single name is wrapped into a list so both forms share one path. The value must match at
      // least one string entry, and unknown names match nothing.
      Json types = type->is_array() ? *type : Json::array({*type});
      bool matches = std::any_of(types.begin(), types.end(),
                                 [&](const Json& t) { return t.is_string() && hasType(value, t.get<std::string>()); });
      if (!matches) return name + ": expected " + joinedTypes(types) + ", got " + jsonTypeName(value);
    }
    if (auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
      // enum compares whole JSON values, so "5" does not match 5. The message lists every allowed
      // value.
      if (std::find(values->begin(), values->end(), value) == values->end()) {
        std::string listed;
        for (const auto& allowed : *values) listed += (listed.empty() ? "" : ", ") + shown(allowed);
        return name + ": expected one of " + listed + ", got " + shown(value);
      }
    }
    if (value.is_number()) {
      if (auto message = bound(schema, "minimum", value, name, "less than")) return message;
      if (auto message = bound(schema, "maximum", value, name, "greater than")) return message;
    }
    // Only objects and arrays recurse; other values end here once type, enum and bounds pass.
    if (value.is_object()) return checkMembers(schema, value, path);
    if (value.is_array()) return checkElements(schema, value, name, path);
    return std::nullopt;
  }

 private:
  static inline const std::string kWhole = "arguments";

  static std::optional<std::string> bound(const Json& schema, const char* keyword, const Json& value,
                                          const std::string& name, const char* relation) {
    auto limit = schema.find(keyword);
    if (limit == schema.end() || !limit->is_number()) return std::nullopt;
    double given = value.get<double>();
    double bound = limit->get<double>();
    // Both bounds are inclusive: with minimum 1, the value 1 passes, and 0 gives "limit: 0 is less
    // than the minimum 1".
    bool outside = std::string_view(keyword) == "minimum" ? given < bound : given > bound;
    if (!outside) return std::nullopt;
    return name + ": " + shown(value) + " is " + relation + " the " + keyword + " " + shown(*limit);
  }

  std::optional<std::string> checkMembers(const Json& schema, const Json& value, const std::string& path) const {
    auto joined = [](const std::string& base, const std::string& member) {
      return base.empty() ? member : base + "." + member;
    };
    // Required members are checked before any member's schema, so a missing member is reported
    // ahead of a mistyped one.
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const auto& member : *required) {
        if (member.is_string() && !value.contains(member.get<std::string>()))
          return joined(path, member.get<std::string>()) + ": required";
      }
    }
    auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return std::nullopt;
    // Given members that properties does not list go unchecked. When several members are bad, the
    // order properties iterates in decides which one is reported.
    for (const auto& [member, memberSchema] : properties->items()) {
      auto given = value.find(member);
      if (given == value.end()) continue;
      if (auto message = check(memberSchema, *given, joined(path, member))) return message;
    }
    return std::nullopt;
  }

  std::optional<std::string> checkElements(const Json& schema, const Json& value, const std::string& name,
                                           const std::string& path) const {
    auto count = static_cast<std::int64_t>(value.size());
    // The limits count only when they are integers. With minItems 2 and one element, the message
    // reads "expected at least 2 elements, got 1".
    if (auto least = schema.find("minItems"); least != schema.end() && least->is_number_integer()) {
      if (count < least->get<std::int64_t>())
        return name + ": expected at least " + elements(*least) + ", got " + std::to_string(count);
    }
    if (auto most = schema.find("maxItems"); most != schema.end() && most->is_number_integer()) {
      if (count > most->get<std::int64_t>())
        return name + ": expected at most " + elements(*most) + ", got " + std::to_string(count);
    }
    auto items = schema.find("items");
    // Without an items schema the elements go unchecked. Otherwise each element's path gets its
    // index, such as "sources[0]", and the first failing element ends the walk.
    if (items == schema.end()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto message = check(*items, value[i], path + "[" + std::to_string(i) + "]")) return message;
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> valueMismatch(const Json& schema, const Json& value, const std::string& path) {
  return Checker().check(schema, value, path);
}

}  // namespace quorlin::mcp
