#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "QuorlinAgent/mcp/ArgumentReading.h"
#include "QuorlinAgent/mcp/ArgumentValue.h"

namespace quorlin::mcp {

// A member's type is written twice, in its argument struct and in the schema its field shows;
// nothing but this check ties the two together. A field whose schema names a JSON type its
// member does not read refuses or drops every value of that type a client was told it may send
// ("limit: unreadable" for an integer member shown as a string), so such a declaration is
// refused the first time its struct's field table is built: when its tool is declared, which is
// when the tool list is first built.

// JSON types as bits of a set.
enum JsonTypeBit : unsigned {
  kJsonNull = 1U << 0,
  kJsonBoolean = 1U << 1,
  kJsonInteger = 1U << 2,
  kJsonNumber = 1U << 3,
  kJsonString = 1U << 4,
  kJsonArray = 1U << 5,
  kJsonObject = 1U << 6,
  kAnyJsonType = (1U << 7) - 1,
};

// The JSON types a member's C++ type reads (ArgumentValue): texts for std::string, whole
// numbers for std::int64_t, every number for double, booleans for bool, anything for Json,
// objects for an argument struct, arrays for a vector, whose elements read as its `Element`. An
// optional reads as its value type; a Given as its value type and null, which it tells apart
// from a value of another type.
template <unsigned Types, class ElementType = void>
struct ReadsJson {
  static constexpr unsigned types = Types;
  using Element = ElementType;
};

template <class T>
struct MemberJsonTypes;

template <>
struct MemberJsonTypes<std::string> : ReadsJson<kJsonString> {};
template <>
struct MemberJsonTypes<bool> : ReadsJson<kJsonBoolean> {};
template <>
struct MemberJsonTypes<std::int64_t> : ReadsJson<kJsonInteger> {};
template <>
struct MemberJsonTypes<double> : ReadsJson<kJsonInteger | kJsonNumber> {};
template <>
struct MemberJsonTypes<Json> : ReadsJson<kAnyJsonType> {};
template <class T>
struct MemberJsonTypes<std::optional<T>> : MemberJsonTypes<T> {};
template <class T>
struct MemberJsonTypes<Given<T>>
    : ReadsJson<MemberJsonTypes<T>::types | kJsonNull, typename MemberJsonTypes<T>::Element> {};
template <class T>
struct MemberJsonTypes<std::vector<T>> : ReadsJson<kJsonArray, T> {};
template <ArgumentStruct T>
struct MemberJsonTypes<T> : ReadsJson<kJsonObject> {};

// The JSON types a schema's "type" names (a name or a list of names); every type when it has none.
unsigned schemaJsonTypes(const Json& schema);
// The names of the types of a set, "integer or number".
std::string jsonTypeNames(unsigned types);

// Why the schema `schema` disagrees with a member of type T read by `reading`, or nothing when
// each type it names is one the member reads. Null is read as absent by every rule but strict,
// so only a strict member must read it; a member read as whole number or text also reads
// integers. An array schema's "items" are held to the vector's element type the same way.
// Pure: any thread may call it.
template <class T>
std::optional<std::string> schemaDisagreement(const Json& schema, ArgumentReading reading) {
  unsigned reads = MemberJsonTypes<T>::types;
  if (reading == ArgumentReading::wholeNumberAsText) reads |= kJsonInteger;
  if (reading != ArgumentReading::strict) reads |= kJsonNull;
  if (unsigned unread = schemaJsonTypes(schema) & ~reads; unread != 0)
    return "its schema allows " + jsonTypeNames(unread) + ", which its member, of " +
           jsonTypeNames(MemberJsonTypes<T>::types) + ", does not read";
  using Element = typename MemberJsonTypes<T>::Element;
  if constexpr (!std::is_void_v<Element>) {
    auto items = schema.find("items");
    if (items != schema.end() && items->is_object()) {
      if (auto disagreement = schemaDisagreement<Element>(*items, reading)) return "items: " + *disagreement;
    }
  }
  return std::nullopt;
}

// A declaration that cannot be right: thrown while a tool is declared, never while it runs.
class ToolDeclarationError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace quorlin::mcp
