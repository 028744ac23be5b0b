#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/mcp/ArgumentReading.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

using platform::Json;

// An argument struct: a type whose static argumentFields() returns its field table
// (ToolArgumentFields.h). Its members' default initialisers are the values of absent members.
template <class T>
concept ArgumentStruct = requires {
  T::argumentFields();
};

template <class Arguments>
void readArgumentObject(const Json& object, Arguments& into, const std::string& path);

// How a member's C++ type reads a JSON value: read() stores the value and returns true when the
// value has the member's type, and leaves the member as it was otherwise. Texts are strings,
// whole numbers (5 and 5.0, within 64 bits) std::int64_t, numbers double, booleans bool; Json
// takes anything. An optional reads as its value type; a vector is an array whose every element
// reads; a Given reads every value; an argument struct is an object read through its field table,
// whose strict members may refuse it (ToolArgumentRefusal). `path` names the value in refusals.
template <class T>
struct ArgumentValue;

template <>
struct ArgumentValue<std::string> {
  static bool read(const Json& value, std::string& into, const std::string&) {
    if (!value.is_string()) return false;
    into = value.get_ref<const std::string&>();
    return true;
  }
};

template <>
struct ArgumentValue<bool> {
  static bool read(const Json& value, bool& into, const std::string&) {
    if (!value.is_boolean()) return false;
    into = value.get<bool>();
    return true;
  }
};

template <>
struct ArgumentValue<std::int64_t> {
  static bool read(const Json& value, std::int64_t& into, const std::string&) {
    auto whole = platform::jsonWholeNumber(value);
    if (!whole) return false;
    into = *whole;
    return true;
  }
};

template <>
struct ArgumentValue<double> {
  static bool read(const Json& value, double& into, const std::string&) {
    if (!value.is_number()) return false;
    into = value.get<double>();
    return true;
  }
};

template <>
struct ArgumentValue<Json> {
  static bool read(const Json& value, Json& into, const std::string&) {
    into = value;
    return true;
  }
};

template <class T>
struct ArgumentValue<std::optional<T>> {
  static bool read(const Json& value, std::optional<T>& into, const std::string& path) {
    T read{};
    if (!ArgumentValue<T>::read(value, read, path)) return false;
    into = std::move(read);
    return true;
  }
};

template <class T>
struct ArgumentValue<std::vector<T>> {
  static bool read(const Json& value, std::vector<T>& into, const std::string& path) {
    if (!value.is_array()) return false;
    std::vector<T> elements;
    elements.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      T element{};
      if (!ArgumentValue<T>::read(value[i], element, path + "[" + std::to_string(i) + "]")) return false;
      elements.push_back(std::move(element));
    }
    into = std::move(elements);
    return true;
  }
};

template <class T>
struct ArgumentValue<Given<T>> {
  static bool read(const Json& value, Given<T>& into, const std::string& path) {
    into.given = !value.is_null();
    T read{};
    if (ArgumentValue<T>::read(value, read, path)) into.value = std::move(read);
    return true;
  }
};

template <ArgumentStruct T>
struct ArgumentValue<T> {
  static bool read(const Json& value, T& into, const std::string& path) {
    if (!value.is_object()) return false;
    readArgumentObject(value, into, path);
    return true;
  }
};

// Whether the type holds an argument struct, whose members are checked by their own fields
// rather than by the schema the struct's field shows.
template <class T>
inline constexpr bool holdsArgumentStruct = ArgumentStruct<T>;
template <class T>
inline constexpr bool holdsArgumentStruct<std::optional<T>> = holdsArgumentStruct<T>;
template <class T>
inline constexpr bool holdsArgumentStruct<std::vector<T>> = holdsArgumentStruct<T>;
template <class T>
inline constexpr bool holdsArgumentStruct<Given<T>> = holdsArgumentStruct<T>;

}  // namespace quorlin::mcp
