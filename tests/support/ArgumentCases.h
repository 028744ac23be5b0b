#pragma once

#include <string>
#include <vector>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::testing {

// Arguments that depart from a tool's input schema in one member, and the path the refusal must
// name.
struct BadArguments {
  std::string what;  // for the test's trace: "sheetId missing", "limit of another type", …
  platform::Json arguments;
  std::string path;
};

// Arguments that meet the object schema `schema`: every required member, with the value `known`
// holds under its name or else a plain value of the member's type (the first of an enum).
platform::Json validArguments(const platform::Json& schema, const platform::Json& known);

// From validArguments: each required member left out, each member of another JSON type than it
// declares, each member with an enum given a text outside it. Members named in `anyValue` get no
// case of another type.
std::vector<BadArguments> badArguments(const platform::Json& schema, const platform::Json& known,
                                       const std::vector<std::string>& anyValue);

}  // namespace quorlin::testing
