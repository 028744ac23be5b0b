#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "QuorlinAgent/mcp/ArgumentReading.h"
#include "QuorlinAgent/mcp/ArgumentSchemaAgreement.h"
#include "QuorlinAgent/mcp/ArgumentValue.h"
#include "QuorlinAgent/mcp/ToolArgumentCheck.h"
#include "QuorlinAgent/mcp/ToolArgumentRefusal.h"
#include "QuorlinAgent/mcp/ToolSchema.h"

namespace quorlin::mcp {

template <class T>
inline constexpr bool isVector = false;
template <class T>
inline constexpr bool isVector<std::vector<T>> = true;
template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

// One member of a tool's arguments, declared once: the member of the argument struct it fills,
// its name, the schema clients are shown for it (written with the ToolSchema builders), whether
// it is required, and how a value of another type or value is read (ArgumentReading, strict
// unless stated). From a struct's fields come its object schema in tools/list, the check of a
// call's arguments and the typed value the tool's handler receives. Declarations are values
// built once per struct; reading is pure and any thread may do it.
//
//   struct RenameArguments {
//     std::string sheetId;
//     std::optional<std::string> newName;
//     static ArgumentFields<RenameArguments> argumentFields() {
//       return {field(&RenameArguments::sheetId, "sheetId", stringSchema()).required(),
//               field(&RenameArguments::newName, "newName", stringSchema())
//                   .requiredByTool().reading(ArgumentReading::droppedWhenOtherType)};
//     }
//   };
template <class Arguments>
class ArgumentField {
 public:
  template <class T>
  ArgumentField(T Arguments::*member, std::string name, Json schema)
      : name_(std::move(name)),
        schema_(std::move(schema)),
        checked_(checkedSchema<T>(schema_)),
        disagreement_(&mcp::schemaDisagreement<T>) {
    read_ = [member](const ArgumentField& field, const Json& value, Arguments& into, const std::string& path) {
      field.readInto(value, into.*member, path);
    };
  }

  // Listed in the schema's "required"; a call without it is refused: -32602, "<path>: required".
  ArgumentField required() && {
    required_ = true;
    refuseMissing_ = true;
    return std::move(*this);
  }
  // Listed in the schema's "required", but a call without it reaches the tool, which answers
  // it with a refusal text of its own or reads it as its default.
  ArgumentField requiredByTool() && {
    required_ = true;
    return std::move(*this);
  }
  ArgumentField reading(ArgumentReading rule) && {
    reading_ = rule;
    return std::move(*this);
  }
  // Read, but not shown in the schema: an older spelling of a member that clients still send.
  ArgumentField hidden() && {
    shown_ = false;
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const Json& schema() const { return schema_; }
  bool isRequired() const { return required_; }
  bool isShown() const { return shown_; }
  ArgumentReading readingRule() const { return reading_; }
  // Why the schema disagrees with the member's type as the field reads it, or nothing
  // (ArgumentSchemaAgreement.h).
  std::optional<std::string> schemaDisagreement() const { return disagreement_(schema_, reading_); }

  // Reads the member from the arguments object `object` into `into`; `base` is the object's own
  // path ("" for the arguments, "sources[0]" for an element). Throws ToolArgumentRefusal.
  void read(const Json& object, Arguments& into, const std::string& base) const {
    auto found = object.find(name_);
    if (found == object.end()) {
      if (refuseMissing_) throw ToolArgumentRefusal(pathOf(base) + ": required");
      return;
    }
    read_(*this, *found, into, pathOf(base));
  }

 private:
  std::string pathOf(const std::string& base) const { return base.empty() ? name_ : base + "." + name_; }

  // What the strict check holds a value to: the whole schema, except that members of an
  // argument struct are held by their own fields (its own schema shows them; their rules may
  // differ), so only the struct's own type and an array's bounds are checked here.
  template <class T>
  static Json checkedSchema(const Json& schema) {
    if constexpr (!holdsArgumentStruct<T>) {
      return schema;
    } else {
      Json shallow = schema;
      shallow.erase("properties");
      shallow.erase("required");
      if (auto items = shallow.find("items"); items != shallow.end()) *items = Json{{"type", "object"}};
      return shallow;
    }
  }

  template <class T>
  void readInto(const Json& value, T& member, const std::string& path) const {
    switch (reading_) {
      case ArgumentReading::strict:
        if (auto mismatch = valueMismatch(checked_, value, path)) throw ToolArgumentRefusal(*mismatch);
        if (!ArgumentValue<T>::read(value, member, path)) throw ToolArgumentRefusal(path + ": unreadable");
        return;
      case ArgumentReading::asItCameWhenOfType:
        if (!valueMismatch(typeOf(schema_), value, path)) ArgumentValue<T>::read(value, member, path);
        return;
      case ArgumentReading::elementsOfOtherTypeDropped:
        readElements(value, member, path);
        return;
      case ArgumentReading::allElementsOrNone:
        readAllOrNone(value, member, path);
        return;
      case ArgumentReading::clamped:
        readClamped(value, member);
        return;
      case ArgumentReading::wholeNumberAsText:
        readNumberAsText(value, member);
        return;
      default: {
        T read{};
        if (ArgumentValue<T>::read(value, read, path)) member = std::move(read);
        return;
      }
    }
  }

  template <class T>
  static void readElements(const Json& value, T& member, const std::string& path) {
    if constexpr (isVector<T>) {
      if (!value.is_array()) return;
      T kept;
      for (std::size_t i = 0; i < value.size(); ++i) {
        typename T::value_type element{};
        if (ArgumentValue<typename T::value_type>::read(value[i], element, path + "[" + std::to_string(i) + "]"))
          kept.push_back(std::move(element));
      }
      member = std::move(kept);
    } else if constexpr (isOptional<T>) {
      typename T::value_type elements{};
      readElements(value, elements, path);
      if (value.is_array()) member = std::move(elements);
    } else {
      T read{};
      if (ArgumentValue<T>::read(value, read, path)) member = std::move(read);
    }
  }

  // The schema's type alone, without its enumeration, bounds or members.
  static Json typeOf(const Json& schema) {
    auto type = schema.find("type");
    return type == schema.end() ? Json::object() : Json{{"type", *type}};
  }

  template <class T>
  void readAllOrNone(const Json& value, T& member, const std::string& path) const {
    if (!value.is_array()) throw ToolArgumentRefusal(*valueMismatch(Json{{"type", "array"}}, value, path));
    if (auto items = schema_.find("items"); items != schema_.end()) {
      const Json elementType = typeOf(*items);
      auto departs = [&](const Json& element) { return valueMismatch(elementType, element, path).has_value(); };
      if (std::any_of(value.begin(), value.end(), departs)) {
        member = T{};
        return;
      }
    }
    if (!ArgumentValue<T>::read(value, member, path)) throw ToolArgumentRefusal(path + ": unreadable");
  }

  template <class T>
  void readClamped(const Json& value, T& member) const {
    auto whole = platform::jsonWholeNumber(value);
    if (!whole) return;
    std::int64_t number = *whole;
    if (auto least = schema_.find("minimum"); least != schema_.end() && least->is_number_integer())
      number = std::max(number, least->get<std::int64_t>());
    if (auto most = schema_.find("maximum"); most != schema_.end() && most->is_number_integer())
      number = std::min(number, most->get<std::int64_t>());
    if constexpr (std::is_assignable_v<T&, std::int64_t>) member = number;
  }

  template <class T>
  static void readNumberAsText(const Json& value, T& member) {
    if constexpr (std::is_assignable_v<T&, std::string>) {
      if (value.is_string()) {
        member = value.get<std::string>();
      } else if (auto whole = platform::jsonWholeNumber(value)) {
        member = std::to_string(*whole);
      }
    }
  }

  std::string name_;
  Json schema_;
  Json checked_;
  bool required_ = false;
  bool refuseMissing_ = false;
  bool shown_ = true;
  ArgumentReading reading_ = ArgumentReading::strict;
  std::optional<std::string> (*disagreement_)(const Json&, ArgumentReading);
  std::function<void(const ArgumentField&, const Json&, Arguments&, const std::string&)> read_;
};

// The field table of an argument struct, in the order the schema lists "required" members.
template <class Arguments>
using ArgumentFields = std::vector<ArgumentField<Arguments>>;

// Declares a field: `field(&Arguments::sheetId, "sheetId", stringSchema())`.
template <class Arguments, class T>
ArgumentField<Arguments> field(T Arguments::*member, std::string name, Json schema) {
  return ArgumentField<Arguments>(member, std::move(name), std::move(schema));
}

// The struct's table as declared, once each field's schema is found to agree with its member's
// type; throws ToolDeclarationError naming the first field that does not.
template <ArgumentStruct Arguments>
ArgumentFields<Arguments> agreedArgumentFields() {
  ArgumentFields<Arguments> fields = Arguments::argumentFields();
  for (const auto& field : fields) {
    if (auto disagreement = field.schemaDisagreement())
      throw ToolDeclarationError("field \"" + field.name() + "\": " + *disagreement);
  }
  return fields;
}

// The struct's table, built once. A table that throws is built again at the next use, and
// throws again.
template <ArgumentStruct Arguments>
const ArgumentFields<Arguments>& argumentFieldsOf() {
  static const ArgumentFields<Arguments> fields = agreedArgumentFields<Arguments>();
  return fields;
}

// The object schema of an argument struct: its shown fields as "properties", the required ones
// as "required" in table order.
template <ArgumentStruct Arguments>
Json argumentSchema() {
  std::vector<std::pair<std::string, Json>> properties;
  std::vector<std::string> required;
  for (const auto& field : argumentFieldsOf<Arguments>()) {
    if (!field.isShown()) continue;
    properties.emplace_back(field.name(), field.schema());
    if (field.isRequired()) required.push_back(field.name());
  }
  return objectSchema(std::move(properties), std::move(required));
}

template <class Arguments>
void readArgumentObject(const Json& object, Arguments& into, const std::string& path) {
  for (const auto& field : argumentFieldsOf<Arguments>()) field.read(object, into, path);
}

// A call's arguments object read into the struct; throws ToolArgumentRefusal.
template <ArgumentStruct Arguments>
Arguments readArguments(const Json& arguments) {
  Arguments read{};
  if (!arguments.is_object()) throw ToolArgumentRefusal(*valueMismatch(Json{{"type", "object"}}, arguments, ""));
  readArgumentObject(arguments, read, "");
  return read;
}

// The arguments of a tool that takes none.
struct NoArguments {
  static ArgumentFields<NoArguments> argumentFields() { return {}; }
};

}  // namespace quorlin::mcp
