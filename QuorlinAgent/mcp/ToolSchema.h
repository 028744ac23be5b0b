#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::mcp {

using platform::Json;

// Builders of the JSON schemas tools declare as their input, so that every module writes a
// property the same way. A description is left out when empty; so are bounds that are not
// given. The schemas go out through the canonical writer, which orders the keys: what a builder
// returns is byte for byte what a client reads. Pure functions: any thread may call them.
//
//   objectSchema({{"sheetId", stringSchema()}, {"limit", integerSchema(1, 25, "Most hits.")}},
//                {"sheetId"});

// {"type":"string"}.
Json stringSchema(std::string_view description = {});
// A string that is one of `values`.
Json enumSchema(std::initializer_list<const char*> values, std::string_view description = {});
Json booleanSchema(std::string_view description = {});
Json numberSchema(std::string_view description = {});
// {"type":"integer"} with "minimum" and "maximum" when given.
Json integerSchema(std::optional<std::int64_t> minimum = std::nullopt,
                   std::optional<std::int64_t> maximum = std::nullopt, std::string_view description = {});
// {"type":"array","items":…} with "minItems" and "maxItems" when given.
Json arraySchema(Json items, std::string_view description = {}, std::optional<std::int64_t> minItems = std::nullopt,
                 std::optional<std::int64_t> maxItems = std::nullopt);
// {"type":"object","properties":…} with "required" when any property is.
Json objectSchema(std::vector<std::pair<std::string, Json>> properties, std::vector<std::string> required = {});
// The schema with its "description" set.
Json described(Json schema, std::string_view description);

}  // namespace quorlin::mcp
