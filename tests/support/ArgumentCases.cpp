/*
 * Builds argument sets from tool input schemas and checks that tools refuse the bad ones.
 * validArguments fills each required member from known or from plainValue, which picks the first
 * enum value or a simple value per type and recurses into objects and arrays. badArguments starts
 * from that valid set and makes one case per missing required member, per member of the wrong type
 * and per enum member with an unlisted value. expectArgumentRefusals sends every case and named
 * refusal through call, expects the refusal code and a message starting with the member's path,
 * checks the database rows are unchanged, then checks that valid arguments are not refused with
 * that code.
 */
#include "ArgumentCases.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/TestDatabase.h"

namespace quorlin::testing {
namespace {

using platform::Json;

// For a list of types the first one counts, so ["string","null"] gives "string"; a missing type or
// an empty list gives "".
std::string firstType(const Json& schema) {
  auto type = schema.find("type");
  if (type == schema.end()) return "";
  if (type->is_array()) return type->empty() ? "" : type->front().get<std::string>();
  return type->get<std::string>();
}

Json plainValue(const Json& schema) {
  if (auto values = schema.find("enum"); values != schema.end() && !values->empty()) return values->front();
  std::string type = firstType(schema);
  if (type == "string") return "x";
  // {"type":"integer","minimum":3} gives 3; without a minimum, 1.
  if (type == "integer") return schema.value("minimum", 1);
  if (type == "number") return 1;
  if (type == "boolean") return false;
  // Only the nested object's required members are filled, and nothing known is passed down.
  if (type == "object") return validArguments(schema, Json::object());
  if (type == "array") {
    Json elements = Json::array();
    auto items = schema.find("items");
    // Exactly minItems elements, so an array without minItems comes out empty.
    for (int i = 0; i < schema.value("minItems", 0); ++i)
      elements.push_back(items == schema.end() ? Json::object() : plainValue(*items));
    return elements;
  }
  // A missing or unknown type gives null.
  return nullptr;
}

// A value no type the schema names takes.
Json otherTypeValue(const Json& schema) { return firstType(schema) == "string" ? Json(12345) : Json("wrong"); }

}  // namespace

Json validArguments(const Json& schema, const Json& known) {
  Json arguments = Json::object();
  auto properties = schema.find("properties");
  // A required member with no properties block, or no entry in it, gets null.
  for (const auto& member : schema.value("required", Json::array())) {
    const std::string name = member.get<std::string>();
    // A known value is used as given, even if the schema would not accept it.
    if (known.contains(name)) arguments[name] = known[name];
    else arguments[name] = properties == schema.end() ? Json(nullptr) : plainValue(properties->value(name, Json{}));
  }
  return arguments;
}

std::vector<BadArguments> badArguments(const Json& schema, const Json& known,
                                       const std::vector<std::string>& anyValue) {
  const Json valid = validArguments(schema, known);
  std::vector<BadArguments> cases;
  for (const auto& member : schema.value("required", Json::array())) {
    Json arguments = valid;
    arguments.erase(member.get<std::string>());
    cases.push_back({member.get<std::string>() + " missing", std::move(arguments), member.get<std::string>()});
  }
  // Every declared property, required or not, gets its own bad cases.
  const Json properties = schema.value("properties", Json::object());
  for (const auto& [name, memberSchema] : properties.items()) {
    // Members listed in anyValue take any value, so no wrong-type case is made for them.
    if (std::find(anyValue.begin(), anyValue.end(), name) == anyValue.end()) {
      Json arguments = valid;
      arguments[name] = otherTypeValue(memberSchema);
      cases.push_back({name + " of another type", std::move(arguments), name});
    }
    if (memberSchema.contains("enum")) {
      Json arguments = valid;
      arguments[name] = "none of the listed";
      cases.push_back({name + " outside its enum", std::move(arguments), name});
    }
  }
  return cases;
}

void expectArgumentRefusals(const std::vector<DeclaredTool>& tools, const Json& known,
                            const std::vector<NamedRefusal>& named, long long refusalCode, const ToolCall& call,
                            platform::sqlite::ConnectionPool& database) {
  auto expectRefused = [&](const std::string& tool, const Json& arguments) -> std::optional<std::string> {
    auto refusal = call(tool, arguments);
    if (!refusal) {
      ADD_FAILURE() << "the handler ran";
      return std::nullopt;
    }
    EXPECT_EQ(refusal->code, refusalCode);
    return refusal->message;
  };
  // Taken before any call, so the comparison below proves no refusal wrote to the database.
  const std::string before = everyRow(database);
  for (const auto& tool : tools) {
    for (const auto& bad : badArguments(tool.inputSchema, known, tool.anyValueArguments)) {
      SCOPED_TRACE(tool.name + ": " + bad.what);
      // rfind at position 0 tests that the message starts with "path: ".
      if (auto message = expectRefused(tool.name, bad.arguments))
        EXPECT_EQ(message->rfind(bad.path + ": ", 0), 0u) << *message;
    }
  }
  for (const auto& c : named) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    if (auto message = expectRefused(c.tool, c.arguments)) EXPECT_EQ(*message, c.message);
  }
  EXPECT_EQ(everyRow(database), before);
  for (const auto& tool : tools) {
    // Run after the row check, so writes made by valid calls do not affect it; these calls may
    // still fail for other reasons, just not with refusalCode.
    auto refusal = call(tool.name, validArguments(tool.inputSchema, known));
    if (refusal) EXPECT_NE(refusal->code, refusalCode) << tool.name << ": " << refusal->message;
  }
}

}  // namespace quorlin::testing
