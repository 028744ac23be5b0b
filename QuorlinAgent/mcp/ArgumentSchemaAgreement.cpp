/*
 * Converts a schema's "type" into a set of JSON type bits, and a set back into names, so that
 * schemaDisagreement can compare a schema with its member's type.
 */
#include "QuorlinAgent/mcp/ArgumentSchemaAgreement.h"

#include <array>
#include <utility>

namespace quorlin::mcp {
namespace {

// This table's order sets the order of names, so the set {string, integer} always reads "integer
// or string".
constexpr std::array<std::pair<JsonTypeBit, const char*>, 7> kTypeNames = {{
    {kJsonNull, "null"},
    {kJsonBoolean, "boolean"},
    {kJsonInteger, "integer"},
    {kJsonNumber, "number"},
    {kJsonString, "string"},
    {kJsonArray, "array"},
    {kJsonObject, "object"},
}};

unsigned namedType(const Json& name) {
  // A name that is not text or not listed adds no bit, so it can never cause a disagreement.
  if (!name.is_string()) return 0;
  for (const auto& [bit, text] : kTypeNames)
    if (name.get_ref<const std::string&>() == text) return bit;
  return 0;
}

}  // namespace

unsigned schemaJsonTypes(const Json& schema) {
  auto type = schema.find("type");
  if (type == schema.end()) return kAnyJsonType;
  if (!type->is_array()) return namedType(*type);
  unsigned types = 0;
  for (const auto& name : *type) types |= namedType(name);
  return types;
}

std::string jsonTypeNames(unsigned types) {
  std::string names;
  for (const auto& [bit, text] : kTypeNames) {
    if ((types & bit) == 0) continue;
    if (!names.empty()) names += " or ";
    names += text;
  }
  return names;
}

}  // namespace quorlin::mcp
