/*
 * Checks valueMismatch, which compares JSON arguments with a tool's input schema and reports the
 * first departure as "path: reason", or nothing when they fit. One schema holds every keyword the
 * table tests, and most rows change a single member of a valid base. The expected texts fix the
 * form of the path (member names, [index] for array items, a dot before nested members), which
 * check comes first, and the wording clients see.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/mcp/ToolArgumentCheck.h"

namespace quorlin::mcp {
namespace {

// Every keyword the schema builders write, in one schema.
const Json kSchema = Json::parse(R"({"type": "object", "required": ["sheetId", "stage"], "properties": {
    "sheetId": {"type": "string"},
    "stage": {"type": "string", "enum": ["Location", "Export"]},
    "limit": {"type": "integer", "minimum": 1, "maximum": 25},
    "ratio": {"type": "number"},
    "deleteItems": {"type": "boolean"},
    "parentFolderId": {"type": ["string", "null"]},
    "patch": {"type": "object"},
    "pages": {"type": "array", "items": {"type": "integer", "minimum": 1}, "maxItems": 2},
    "sources": {"type": "array", "minItems": 1, "items": {"type": "object", "required": ["ref"],
        "properties": {"ref": {"type": "string"}, "qty": {"type": "number"}}}}}})");

TEST(ToolArgumentCheck, NamesThePathAndTheReasonOfTheFirstDeparture) {
  const Json base = {{"sheetId", "s1"}, {"stage", "Export"}};
  // Copies the base and sets one member, so a row departs from the valid arguments only at the
  // member it names.
  auto with = [&](const char* member, Json value) {
    Json arguments = base;
    arguments[member] = std::move(value);
    return arguments;
  };
  // A missing mismatch means the arguments must pass. Notable rows: 5.0 passes as an integer while
  // 2.5 is reported as number, booleans pass as neither number nor integer, members not in the
  // schema are ignored, and an empty object reports sheetId before stage, in the schema's required
  // order.
  const struct {
    Json arguments;
    std::optional<std::string> mismatch;
  } cases[] = {
      {base, std::nullopt},
      {Json::object(), "sheetId: required"},
      {{{"sheetId", "s1"}}, "stage: required"},
      {"text", "arguments: expected object, got string"},
      {Json::array(), "arguments: expected object, got array"},
      {with("sheetId", 42), "sheetId: expected string, got integer"},
      {with("sheetId", nullptr), "sheetId: expected string, got null"},
      {with("stage", "Dailies"), R"(stage: expected one of "Location", "Export", got "Dailies")"},
      {with("stage", 3), "stage: expected string, got integer"},
      // Values as the client wrote them, not as the wire escapes a slash.
      {with("stage", "INT./EXT."), R"(stage: expected one of "Location", "Export", got "INT./EXT.")"},
      {with("limit", "ten"), "limit: expected integer, got string"},
      {with("limit", 2.5), "limit: expected integer, got number"},
      {with("limit", true), "limit: expected integer, got boolean"},
      {with("limit", 5.0), std::nullopt},
      {with("limit", 0), "limit: 0 is less than the minimum 1"},
      {with("limit", 26), "limit: 26 is greater than the maximum 25"},
      {with("ratio", 0.5), std::nullopt},
      {with("ratio", false), "ratio: expected number, got boolean"},
      {with("deleteItems", "yes"), "deleteItems: expected boolean, got string"},
      {with("parentFolderId", nullptr), std::nullopt},
      {with("parentFolderId", 4), "parentFolderId: expected string or null, got integer"},
      {with("patch", Json::array()), "patch: expected object, got array"},
      {with("pages", Json::array({1, 2})), std::nullopt},
      {with("pages", Json::array({1, "2"})), "pages[1]: expected integer, got string"},
      {with("pages", Json::array({0})), "pages[0]: 0 is less than the minimum 1"},
      {with("pages", Json::array({1, 2, 3})), "pages: expected at most 2 elements, got 3"},
      {with("sources", Json::array()), "sources: expected at least 1 element, got 0"},
      {with("sources", Json::array({"ref-1"})), "sources[0]: expected object, got string"},
      {with("sources", Json::array({{{"ref", "a"}}, Json::object()})), "sources[1].ref: required"},
      {with("sources", Json::array({{{"ref", "a"}, {"qty", "2"}}})), "sources[0].qty: expected number, got string"},
      {with("unknown", Json::array()), std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels a failing row with its arguments, since the rows have no names.
    SCOPED_TRACE(c.arguments.dump());
    // Starting from the empty path, a root that is not an object is named "arguments", while
    // member errors carry only the member's own path.
    EXPECT_EQ(valueMismatch(kSchema, c.arguments, ""), c.mismatch);
  }
}

}  // namespace
}  // namespace quorlin::mcp
