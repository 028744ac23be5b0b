/*
 * Checks that declareTool throws ToolDeclarationError when a field's JSON schema allows a type
 * that the field's C++ member, read by its reading rule, cannot take. The message names the tool,
 * the field and the types. One<T, Schema, Reading> builds a one-field argument struct for each
 * pairing, and Outer nests a struct to show the check reaching into array items. ModuleOf wraps a
 * declaration so that registration can be seen to fail as a whole.
 */
#include <gtest/gtest.h>

#include <functional>

#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"

namespace quorlin::mcp {
namespace {

// Schema makers passed to One as template arguments; each call returns a new Json.
Json text() { return stringSchema(); }
Json textOrNull() { return Json{{"type", Json::array({"string", "null"})}}; }
Json textOrWhole() { return Json{{"type", Json::array({"string", "integer"})}}; }
Json whole() { return integerSchema(1, 25, "Most hits."); }
Json number() { return numberSchema(); }
Json object() { return Json{{"type", "object"}}; }
// With no type key, the check treats the schema as allowing every JSON type, so only a member read
// asItCame accepts it.
Json untyped() { return Json{{"description", "Anything."}}; }
Json wholes() { return arraySchema(integerSchema()); }
Json texts() { return arraySchema(stringSchema()); }

// An argument struct of one member of type T, shown with Schema() and read by Reading.
template <class T, Json (*Schema)(), ArgumentReading Reading = ArgumentReading::strict>
struct One {
  T member{};
  static ArgumentFields<One> argumentFields() { return {field(&One::member, "member", Schema()).reading(Reading)}; }
};

struct Inner {
  std::int64_t count = 0;
  // count is an integer but its schema is a string, so declaring Outer fails at this nested field.
  static ArgumentFields<Inner> argumentFields() { return {field(&Inner::count, "count", stringSchema())}; }
};

struct Outer {
  std::vector<Inner> inner;
  static ArgumentFields<Outer> argumentFields() {
    // The check follows the array into the items' struct schema, and the refusal names the inner
    // field, count, not inner.
    return {field(&Outer::inner, "inner", arraySchema(argumentSchema<Inner>()))};
  }
};

template <class Arguments>
ToolDefinition declared() {
  return declareTool<Arguments>("t_tool", "A tool.", [](const Arguments&, const Identity&) { return Json::object(); });
}

TEST(ArgumentSchemaAgreement, ADeclarationWhoseSchemaTheMemberCannotReadIsRefusedNamingToolAndField) {
  using enum ArgumentReading;
  // The prefix shared by the one-level refusal messages.
  const std::string tool = R"(tool "t_tool", field "member": its schema allows )";
  const struct {
    const char* name;
    std::function<ToolDefinition()> declare;
    std::string refusal;  // empty: the declaration stands
  } cases[] = {
      {"integer member shown as text", declared<One<std::int64_t, text>>,
       tool + "string, which its member, of integer, does not read"},
      {"text member shown as integer", declared<One<std::optional<std::string>, whole>>,
       tool + "integer, which its member, of string, does not read"},
      {"whole number shown as any number", declared<One<std::int64_t, number>>,
       tool + "number, which its member, of integer, does not read"},
      {"boolean shown with no type", declared<One<bool, untyped>>,
       tool + "null or integer or number or string or array or object, which its member, of boolean, does not read"},
      {"strict text shown as text or null", declared<One<std::optional<std::string>, textOrNull>>,
       tool + "null, which its member, of string, does not read"},
      {"array elements of another type", declared<One<std::vector<std::string>, wholes>>,
       R"(tool "t_tool", field "member": items: its schema allows integer, which its member, of string, does not read)"},
      {"array shown as text", declared<One<std::vector<std::string>, text>>,
       tool + "string, which its member, of array, does not read"},
      {"nested struct", declared<Outer>,
       R"(tool "t_tool", field "count": its schema allows string, which its member, of integer, does not read)"},
      {"text", declared<One<std::string, text>>, ""},
      {"whole number", declared<One<std::optional<std::int64_t>, whole, clamped>>, ""},
      {"any number shown as integer", declared<One<double, whole>>, ""},
      {"text or null, null read as absent", declared<One<std::optional<std::string>, textOrNull, droppedWhenOtherType>>,
       ""},
      {"whole number as text", declared<One<std::optional<std::string>, textOrWhole, wholeNumberAsText>>, ""},
      {"anything", declared<One<Json, untyped, asItCame>>, ""},
      {"an object as it came", declared<One<Json, object, asItCameWhenOfType>>, ""},
      {"checked by the tool", declared<One<Given<std::vector<Given<std::string>>>, texts, checkedByTool>>, ""},
  };
  // An empty refusal means the declaration must not throw; otherwise it must throw with exactly
  // that message. A strict optional string refuses null, while droppedWhenOtherType accepts it. A
  // double accepts an integer schema, but an int64 shown as number is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(c.declare());
      continue;
    }
    try {
      c.declare();
      ADD_FAILURE() << "declared";
    } catch (const ToolDeclarationError& error) {
      EXPECT_EQ(error.what(), c.refusal);
    }
  }
}

class ModuleOf : public ToolModule {
 public:
  explicit ModuleOf(std::function<ToolDefinition()> declare) : declare_(std::move(declare)) {}
  std::string namespaceName() const override { return "t"; }
  std::vector<ToolDefinition> tools() const override { return {declare_()}; }

 private:
  std::function<ToolDefinition()> declare_;
};

TEST(ArgumentSchemaAgreement, ARefusedDeclarationFailsTheRegistrationAndChangesNothing) {
  ToolRegistry registry;
  // A module with one refused declaration makes registerModule throw, and the registry keeps
  // neither its namespace nor any of its tools.
  EXPECT_THROW(registry.registerModule(std::make_shared<ModuleOf>(declared<One<std::int64_t, text>>)),
               ToolDeclarationError);
  EXPECT_TRUE(registry.namespaces().empty());
  EXPECT_TRUE(registry.allTools().empty());
  // After the failure the registry still takes a valid module as usual.
  registry.registerModule(std::make_shared<ModuleOf>(declared<One<std::string, text>>));
  EXPECT_EQ(registry.allTools().size(), 1u);
}

}  // namespace
}  // namespace quorlin::mcp
