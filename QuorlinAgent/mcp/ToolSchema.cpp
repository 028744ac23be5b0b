/*
 * Builds the JSON schemas tools declare as input: each builder starts from a {"type": …} object,
 * adds a description only when one is given, then adds the bounds, enumeration, items or
 * properties passed to it.
 */
#include "QuorlinAgent/mcp/ToolSchema.h"

namespace quorlin::mcp {
namespace {

// The shared start of the scalar and array builders: the type key, plus the description through
// described.
Json typed(const char* type, std::string_view description) { return described(Json{{"type", type}}, description); }

}  // namespace

Json described(Json schema, std::string_view description) {
  if (!description.empty()) schema["description"] = std::string(description);
  return schema;
}

Json stringSchema(std::string_view description) { return typed("string", description); }

Json enumSchema(std::initializer_list<const char*> values, std::string_view description) {
  Json schema = stringSchema(description);
  // The enum array is created before the loop, so an empty values list still writes "enum": []
  // rather than no key.
  schema["enum"] = Json::array();
  for (const char* value : values) schema["enum"].push_back(value);
  return schema;
}

Json booleanSchema(std::string_view description) { return typed("boolean", description); }

Json numberSchema(std::string_view description) { return typed("number", description); }

Json integerSchema(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum,
                   std::string_view description) {
  Json schema = typed("integer", description);
  if (minimum) schema["minimum"] = *minimum;
  if (maximum) schema["maximum"] = *maximum;
  return schema;
}

Json arraySchema(Json items, std::string_view description, std::optional<std::int64_t> minItems,
                 std::optional<std::int64_t> maxItems) {
  Json schema = typed("array", description);
  schema["items"] = std::move(items);
  if (minItems) schema["minItems"] = *minItems;
  if (maxItems) schema["maxItems"] = *maxItems;
  return schema;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): both are consumed, their members moved into the schema
Json objectSchema(std::vector<std::pair<std::string, Json>> properties, std::vector<std::string> required) {
  Json members = Json::object();
  // A repeated property name keeps the last schema given for it, since each assignment replaces
  // the member.
  for (auto& [name, schema] : properties) members[name] = std::move(schema);
  Json schema = {{"type", "object"}, {"properties", std::move(members)}};
  // An empty required list is left out rather than written as an empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace quorlin::mcp
