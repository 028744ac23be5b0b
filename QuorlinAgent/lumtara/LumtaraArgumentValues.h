#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "QuorlinAgent/mcp/ArgumentValue.h"
#include "QuorlinAgent/mcp/ToolArgumentCheck.h"
#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolArgumentRefusal.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara {

// JSON values the Lumtara tools take as they came, but only of one kind: what a scene document
// stores verbatim (a shape, a patch, a keyframe, a cue's time) or a list of operations. Plain
// values, read through the argument structs' field tables on any thread.

// A JSON object. Under a lenient reading a value of another type leaves the empty object.
struct JsonObjectArgument {
  platform::Json value = platform::Json::object();
};

// A JSON number kept as written (8 stays 8, 1.5 stays 1.5); a boolean is not one. Null when no
// number was given.
struct JsonNumberArgument {
  platform::Json value;
};

// A list of objects, each read through the field table of Element. A list holding anything but
// objects is read as the empty list, for the tool to answer as it answers no elements; anything
// but a list is refused naming the member, whatever the field's reading.
template <class Element>
struct ObjectListArgument {
  std::vector<Element> elements;
};

}  // namespace quorlin::lumtara

namespace quorlin::mcp {

template <>
struct ArgumentValue<lumtara::JsonObjectArgument> {
  static bool read(const Json& value, lumtara::JsonObjectArgument& into, const std::string&) {
    if (!value.is_object()) return false;
    into.value = value;
    return true;
  }
};

template <>
struct ArgumentValue<lumtara::JsonNumberArgument> {
  static bool read(const Json& value, lumtara::JsonNumberArgument& into, const std::string&) {
    if (!value.is_number()) return false;
    into.value = value;
    return true;
  }
};

template <class Element>
struct ArgumentValue<lumtara::ObjectListArgument<Element>> {
  static bool read(const Json& value, lumtara::ObjectListArgument<Element>& into, const std::string& path) {
    if (!value.is_array()) throw ToolArgumentRefusal(*valueMismatch(Json{{"type", "array"}}, value, path));
    into.elements.clear();
    if (!std::all_of(value.begin(), value.end(), [](const Json& element) { return element.is_object(); })) return true;
    into.elements.resize(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
      readArgumentObject(value[i], into.elements[i], path + "[" + std::to_string(i) + "]");
    return true;
  }
};

}  // namespace quorlin::mcp
