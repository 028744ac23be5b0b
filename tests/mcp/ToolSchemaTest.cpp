/*
 * Checks each schema builder against the text writeJson produces. Keys come out sorted, and
 * optional parts such as description, minimum, maximum, minItems and maxItems appear only when
 * passed.
 */
#include "QuorlinAgent/mcp/ToolSchema.h"

#include <gtest/gtest.h>

#include "QuorlinAgent/platform/Json.h"

using namespace quorlin::mcp;
using quorlin::platform::Json;

namespace {

// What a client reads: the canonical text of each builder's schema.
TEST(ToolSchema, BuildersWriteOnlyWhatTheyAreGiven) {
  struct Case {
    const char* name;
    Json schema;
    const char* text;
  };
  // integerSchema(1) sets only a minimum. arraySchema takes items, description, minItems and
  // maxItems in that order, and described adds a description to an existing schema.
  const Case cases[] = {
      {"PlainString", stringSchema(), R"({"type":"string"})"},
      {"DescribedString", stringSchema("A \"ref\"."), R"({"description":"A \"ref\".","type":"string"})"},
      {"Enum", enumSchema({"replace", "append"}), R"({"enum":["replace","append"],"type":"string"})"},
      {"Boolean", booleanSchema("Ask first."), R"({"description":"Ask first.","type":"boolean"})"},
      {"Number", numberSchema(), R"({"type":"number"})"},
      {"IntegerWithMinimumOnly", integerSchema(1), R"({"minimum":1,"type":"integer"})"},
      {"IntegerWithBounds", integerSchema(1, 25, "Most hits."),
       R"({"description":"Most hits.","maximum":25,"minimum":1,"type":"integer"})"},
      {"Array", arraySchema(stringSchema()), R"({"items":{"type":"string"},"type":"array"})"},
      {"ArrayWithCounts", arraySchema(integerSchema(1), "Pages.", 1, 8),
       R"({"description":"Pages.","items":{"minimum":1,"type":"integer"},"maxItems":8,"minItems":1,"type":"array"})"},
      {"ObjectWithoutProperties", objectSchema({}), R"({"properties":{},"type":"object"})"},
      {"ObjectWithRequired", objectSchema({{"sheetId", stringSchema()}, {"qty", numberSchema()}}, {"sheetId"}),
       R"({"properties":{"qty":{"type":"number"},"sheetId":{"type":"string"}},"required":["sheetId"],"type":"object"})"},
      {"Described", described(arraySchema(stringSchema()), "Only these."),
       R"({"description":"Only these.","items":{"type":"string"},"type":"array"})"},
  };
  // The case name goes into the failure message to show which builder failed.
  for (const auto& c : cases) EXPECT_EQ(quorlin::platform::writeJson(c.schema), c.text) << c.name;
}

}  // namespace
