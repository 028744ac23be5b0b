/*
 * Checks the layer that turns a tool's JSON arguments into a typed struct. A struct lists its
 * members through argumentFields(). argumentSchema builds the advertised JSON schema from that
 * table. readArguments fills the struct member by member under each field's reading rule.
 * declareTool joins both into a ToolDefinition whose handler reads the arguments and then calls
 * the typed callback. Lenient members fall back to absence or a default when a value does not fit.
 * Strict members throw ToolArgumentRefusal, naming the path of the bad value.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/mcp/ToolDeclaration.h"

namespace quorlin::mcp {
namespace {

// Nested argument struct. url is requiredByTool, so the schema lists it as required, yet a url of
// the wrong type is dropped to nullopt rather than refused, as the links case of the reading test
// shows.
struct Link {
  std::optional<std::string> url;
  std::optional<std::string> title;
  static ArgumentFields<Link> argumentFields() {
    return {field(&Link::url, "url", stringSchema()).requiredByTool().reading(ArgumentReading::droppedWhenOtherType),
            field(&Link::title, "title", stringSchema()).reading(ArgumentReading::droppedWhenOtherType)};
  }
};

// One member of every reading rule, and a nested struct held strictly.
struct Sample {
  // Declared required() and read strictly: an absent or non-string value refuses the whole call.
  std::string sheetId;
  // This initializer is what elseDefault falls back to: a 5 leaves "Untitled", while an empty
  // string is kept as given.
  std::string title = "Untitled";
  // asItCame keeps any JSON, even the string "2" or an explicit null, so the schema's number type
  // is not enforced here.
  Json qty;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::int64_t> limit;
  std::optional<std::string> mode;
  std::optional<std::string> itemId;
  // Given records whether the key was present, apart from whether its value could be used. The
  // whole value "r1" sets given with no value. Each element carries its own Given, so ["r1", 2]
  // keeps two entries, the second given but empty, while null counts as not given.
  Given<std::vector<Given<std::string>>> refs;
  // No reading rule: the array and its elements are held strictly, so a non-array, a non-object
  // element, or more than the schema's maxItems of 2 is refused.
  std::vector<Link> links;
  // hidden() leaves the field out of the schema text, yet it is still read from the arguments.
  std::optional<Json> quantity;
  // asItCameWhenOfType keeps the value only if it matches the schema's type; otherwise this
  // initializer stays, so an array leaves the empty object.
  Json shape = Json::object();
  Json atSeconds;
  // allElementsOrNone: one element of the wrong type empties the whole vector. An object whose url
  // has the wrong type still counts, because the item schema only asks for an object.
  std::vector<Link> ops;
  static ArgumentFields<Sample> argumentFields() {
    using enum ArgumentReading;
    return {
        field(&Sample::sheetId, "sheetId", stringSchema()).required(),
        field(&Sample::title, "title", stringSchema("The title.")).reading(elseDefault),
        field(&Sample::qty, "qty", numberSchema()).reading(asItCame),
        field(&Sample::tags, "tags", arraySchema(stringSchema())).reading(droppedWhenOtherType),
        field(&Sample::kinds, "kinds", arraySchema(enumSchema({"own", "shared"}))).reading(elementsOfOtherTypeDropped),
        field(&Sample::limit, "limit", integerSchema(1, 10)).reading(clamped),
        field(&Sample::mode, "mode", enumSchema({"outline", "pages"})).requiredByTool().reading(anyEnumerationValue),
        field(&Sample::itemId, "itemId", stringSchema()).reading(wholeNumberAsText),
        field(&Sample::refs, "refs", arraySchema(stringSchema(), {}, std::nullopt, 20)).reading(checkedByTool),
        field(&Sample::links, "links", arraySchema(argumentSchema<Link>(), {}, std::nullopt, 2)),
        field(&Sample::quantity, "quantity", numberSchema()).hidden().reading(asItCame),
        field(&Sample::shape, "shape", Json{{"type", "object"}}).reading(asItCameWhenOfType),
        field(&Sample::atSeconds, "atSeconds", numberSchema()).reading(asItCameWhenOfType),
        field(&Sample::ops, "ops", arraySchema(Json{{"type", "object"}})).reading(allElementsOrNone),
    };
  }
};

// Properties come out sorted by key, yet "required" keeps table order: sheetId before mode, and
// mode is listed though only requiredByTool.
TEST(ToolArgumentFields, TheSchemaIsTheShownFieldsWithTheRequiredInTableOrder) {
  EXPECT_EQ(platform::writeJson(argumentSchema<Sample>()),
            R"({"properties":{"atSeconds":{"type":"number"},"itemId":{"type":"string"},"kinds":{"items":{"enum":)"
            R"(["own","shared"],"type":"string"},"type":"array"},"limit":{"maximum":10,"minimum":1,"type":"integer"},)"
            R"("links":{"items":{"properties":{"title":{"type":"string"},"url":{"type":"string"}},"required":["url"],)"
            R"("type":"object"},"maxItems":2,"type":"array"},"mode":{"enum":["outline","pages"],"type":"string"},)"
            R"("ops":{"items":{"type":"object"},"type":"array"},"qty":{"type":"number"},"refs":{"items":{"type":)"
            R"("string"},"maxItems":20,"type":"array"},"shape":{"type":"object"},"sheetId":{"type":"string"},)"
            R"("tags":{"items":{"type":"string"},"type":"array"},"title":{"description":"The title.",)"
            R"("type":"string"}},"required":["sheetId","mode"],"type":"object"})");
  // A struct with no fields still yields an empty properties object and no required list.
  EXPECT_EQ(platform::writeJson(argumentSchema<NoArguments>()), R"({"properties":{},"type":"object"})");
}

TEST(ToolArgumentFields, EachMemberIsReadByItsOwnRule) {
  const Json base = {{"sheetId", "s1"}};
  // Each case starts from the smallest valid arguments, so only the named member varies.
  auto with = [&](const char* member, Json value) {
    Json arguments = base;
    arguments[member] = std::move(value);
    return readArguments<Sample>(arguments);
  };
  // With only sheetId given, every optional stays empty and refs.given is false.
  Sample absent = readArguments<Sample>(base);
  EXPECT_EQ(absent.title, "Untitled");
  EXPECT_TRUE(absent.qty.is_null());
  EXPECT_FALSE(absent.mode || absent.limit || absent.tags || absent.kinds || absent.itemId || absent.refs.given);

  EXPECT_EQ(with("title", 5).title, "Untitled");
  EXPECT_EQ(with("title", "").title, "");
  EXPECT_EQ(with("qty", "2").qty, "2");
  EXPECT_EQ(with("qty", nullptr).qty, nullptr);
  EXPECT_EQ(with("tags", Json::array({"a", 1})).tags, std::nullopt);
  EXPECT_EQ(with("tags", Json::array({"a", "b"})).tags, (std::vector<std::string>{"a", "b"}));
  // elementsOfOtherTypeDropped drops only the non-strings. "elsewhere" is outside the enum but
  // kept, and a non-array leaves the member empty.
  EXPECT_EQ(with("kinds", Json::array({"shared", 3, "elsewhere"})).kinds,
            (std::vector<std::string>{"shared", "elsewhere"}));
  EXPECT_EQ(with("kinds", "shared").kinds, std::nullopt);
  // clamped bounds the value to the schema's 1..10: 100 gives 10 and -3 gives 1. A whole 4.0 reads
  // as 4, but the string "4" is not converted.
  EXPECT_EQ(with("limit", 100).limit, 10);
  EXPECT_EQ(with("limit", -3).limit, 1);
  EXPECT_EQ(with("limit", 4.0).limit, 4);
  EXPECT_EQ(with("limit", "4").limit, std::nullopt);
  EXPECT_EQ(with("mode", "elsewhere").mode, "elsewhere");
  EXPECT_EQ(with("mode", 3).mode, std::nullopt);
  // wholeNumberAsText turns 7 into "7", but true leaves the member empty.
  EXPECT_EQ(with("itemId", 7).itemId, "7");
  EXPECT_EQ(with("itemId", "x").itemId, "x");
  EXPECT_EQ(with("itemId", true).itemId, std::nullopt);
  EXPECT_EQ(with("quantity", 2).quantity, Json(2));
  EXPECT_EQ(absent.shape, Json::object());
  EXPECT_EQ(with("shape", Json::array({{{"kind", "rect"}}})).shape, Json::object());
  EXPECT_EQ(with("shape", {{"kind", "rect"}}).shape, (Json{{"kind", "rect"}}));
  // Writing the value out checks that the integer 8 is kept as written.
  EXPECT_EQ(platform::writeJson(with("atSeconds", 8).atSeconds), "8");
  EXPECT_EQ(with("atSeconds", true).atSeconds, nullptr);
  EXPECT_EQ(with("atSeconds", "8").atSeconds, nullptr);
  EXPECT_TRUE(with("ops", Json::array({{{"url", "https://a"}}, 1})).ops.empty());
  ASSERT_EQ(with("ops", Json::array({{{"url", 5}}})).ops.size(), 1u);

  Sample refs = with("refs", Json::array({"r1", 2}));
  EXPECT_TRUE(refs.refs.given);
  ASSERT_TRUE(refs.refs.value);
  ASSERT_EQ(refs.refs.value->size(), 2u);
  EXPECT_EQ((*refs.refs.value)[0].value, "r1");
  EXPECT_TRUE((*refs.refs.value)[1].given);
  EXPECT_FALSE((*refs.refs.value)[1].value);
  EXPECT_FALSE(with("refs", nullptr).refs.given);
  EXPECT_TRUE(with("refs", "r1").refs.given);
  EXPECT_FALSE(with("refs", "r1").refs.value);

  Sample links = with("links", Json::array({{{"url", "https://a"}}, {{"url", 5}, {"title", "t"}}}));
  ASSERT_EQ(links.links.size(), 2u);
  EXPECT_EQ(links.links[0].url, "https://a");
  EXPECT_EQ(links.links[1].url, std::nullopt);
  EXPECT_EQ(links.links[1].title, "t");
}

// Each refusal names the field path, then what was expected and what came. Array elements are
// indexed, as in links[0], and arguments that are not an object are refused under the name
// "arguments".
TEST(ToolArgumentFields, StrictMembersAreRefusedNamingTheirPath) {
  const struct {
    Json arguments;
    const char* refusal;
  } cases[] = {
      {Json::object(), "sheetId: required"},
      {{{"sheetId", 7}}, "sheetId: expected string, got integer"},
      {{{"sheetId", nullptr}}, "sheetId: expected string, got null"},
      {"sheet", "arguments: expected object, got string"},
      {Json::array(), "arguments: expected object, got array"},
      {{{"sheetId", "s"}, {"links", "https://a"}}, "links: expected array, got string"},
      {{{"sheetId", "s"}, {"links", Json::array({"https://a"})}}, "links[0]: expected object, got string"},
      {{{"sheetId", "s"}, {"links", Json::array({Json::object(), Json::object(), Json::object()})}},
       "links: expected at most 2 elements, got 3"},
      {{{"sheetId", "s"}, {"ops", Json::object()}}, "ops: expected array, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    try {
      readArguments<Sample>(c.arguments);
      // Getting here means a case was read when it should have been refused.
      ADD_FAILURE() << "read";
    } catch (const ToolArgumentRefusal& refusal) {
      EXPECT_STREQ(refusal.what(), c.refusal);
    }
  }
}

// The handler wraps readArguments. Valid JSON reaches the lambda as a Sample with its defaults
// applied, and invalid JSON makes the handler throw ToolArgumentRefusal.
TEST(ToolArgumentFields, ADeclaredToolShowsItsSchemaAndHandsItsHandlerTheTypedValue) {
  std::string seen;
  ToolDefinition tool =
      declareTool<Sample>("t_sample", "Samples.", [&](const Sample& arguments, const Identity& caller) {
        seen = arguments.sheetId + " " + arguments.title + " " + caller.userID;
        return Json{{"ok", true}};
      });
  EXPECT_EQ(tool.inputSchema, argumentSchema<Sample>());
  EXPECT_EQ(tool.handler(Json{{"sheetId", "s1"}}, Identity{"u1", std::nullopt}).object(), (Json{{"ok", true}}));
  // title was absent, so elseDefault supplied "Untitled".
  EXPECT_EQ(seen, "s1 Untitled u1");
  EXPECT_THROW(tool.handler(Json::object(), Identity{"u1", std::nullopt}), ToolArgumentRefusal);
}

}  // namespace
}  // namespace quorlin::mcp
