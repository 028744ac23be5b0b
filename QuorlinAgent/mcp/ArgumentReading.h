#pragma once

#include <optional>

namespace quorlin::mcp {

// How a tool reads one member of its arguments that the client sent with another type or value
// than the tool's schema shows. Each member states its own rule in its tool's field table
// (ToolArgumentFields.h), taken from what the tool promises for that member. Only `strict` holds
// a value to the schema's enumeration and bounds; the other rules look at the type alone, so a
// text outside an enumeration or a number beyond a bound is kept (`clamped` brings it into them).
// An absent member keeps the default its argument struct gives it, unless its field is required.
enum class ArgumentReading {
  // Another type, or a value the schema does not allow, is refused with -32602 naming the path:
  // for members whose reading as absent would drop what the caller sent while reporting
  // success, or fail anyway.
  strict,
  // Any JSON value, kept exactly as it came (the member is a Json).
  asItCame,
  // A value of the schema's type, kept exactly as it came (the member is a Json: 8 stays 8, an
  // object whole); another type leaves the member's default (an empty object it gives, or absent).
  asItCameWhenOfType,
  // Of another type: the member keeps the default its struct gives it ("Untitled", 20).
  elseDefault,
  // Of another type: the member stays absent, as if not sent. An array holding one element of
  // another type is itself of another type.
  droppedWhenOtherType,
  // An array whose elements of another type are left out, the others kept in order; anything
  // but an array stays absent.
  elementsOfOtherTypeDropped,
  // An array, refused otherwise with -32602 naming the path (the caller's list would be lost);
  // an array holding one element of another type than the schema's "items" is read as the empty
  // array, for the tool to answer as it answers no elements.
  allElementsOrNone,
  // Text kept whatever the schema's enumeration; another type stays absent.
  anyEnumerationValue,
  // A whole number brought into the schema's "minimum" and "maximum"; another type stays absent.
  clamped,
  // Text, or a whole number read as its decimal text (42 is "42"); another type stays absent.
  wholeNumberAsText,
  // The value reaches the tool whatever it is, typed where it fits (Given), and the tool answers
  // what does not fit with its own refusal text.
  checkedByTool,
};

// A member the tool checks itself (ArgumentReading::checkedByTool): whether the client sent it
// with a value other than null, and that value when it reads as T.
template <class T>
struct Given {
  bool given = false;
  std::optional<T> value;
};

}  // namespace quorlin::mcp
