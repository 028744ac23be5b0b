/*
 * Checks the four read-only sheet tools (listing sheets, fetching one sheet, listing its
 * categories and listing its items) against rows kept in a SheetStoreFixture store. SetUp stores
 * one sheet, "sheet", whose document is deliberately odd: it has a stale id and title, an
 * entity-encoded name, a non-string name and a non-string id, a category with no id, and a
 * category whose items are not a list. Each tool's handling of those shapes is therefore visible
 * in its answer. Most tests go through the fixture's call helper. The others fetch a tool's
 * handler from GravellionToolModule and compare its written bytes with what platform::writeJson
 * writes for the same object.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/store/SnapshotCodec.h"
#include "SheetStoreFixture.h"

namespace quorlin::gravellion::testing {
namespace {

using std::chrono::seconds;

class GravellionReadToolsTest : public SheetStoreFixture {
 protected:
  void SetUp() override {
    // The document's own id and title differ from the row's, so any tool that returns the document
    // shows whether it puts the row's values over them.
    queries.upsert(sheetRow("sheet", R"({
      "id": "stale", "title": "stale", "extra": {"k": 1},
      "categories": [
        {"id": "c1", "name": "Tools &amp; Parts", "items": [{"id": "i1", "name": "Saw", "categoryId": "wrong"}, {"id": "i2"}]},
        {"id": "C1", "name": 7, "items": [{"id": "i3"}]},
        {"name": "No id", "items": [{"id": "i4"}]},
        {"id": 5, "items": [{"id": "i5"}]},
        {"id": "c5", "items": "not a list"}
      ]})"));
  }
};

TEST_F(GravellionReadToolsTest, ListSheetsShowsTheCallersSheetsNewestFirst) {
  GravellionSheetRow older = sheetRow("older");
  older.updatedAt = storeDate("2025-03-04 05:06:00.999");
  queries.upsert(older);
  GravellionSheetRow foreign = sheetRow("foreign");
  foreign.ownerID = "owner-2";
  queries.upsert(foreign);

  // The default caller owns "sheet" and "older" but not "foreign", which is left out. "older" is
  // dated 05:06:00.999 and is shown as 05:06:00Z, because the fraction is cut off rather than
  // rounded.
  EXPECT_EQ(call("gravellion_list_sheets", Json::object()), Json::parse(R"({"sheets": [
              {"id": "sheet", "title": "Sheet sheet", "updatedAt": "2025-03-04T05:06:07Z"},
              {"id": "older", "title": "Sheet older", "updatedAt": "2025-03-04T05:06:00Z"}]})"));
  // An identity that owns no rows gets an empty list, not an error.
  EXPECT_EQ(call("gravellion_list_sheets", Json::object(), "nobody"), Json::parse(R"({"sheets": []})"));
}

// tools/call answers with the listing written straight from the rows: the bytes the JSON writer
// gives for the listing's object, whatever the titles hold.
TEST_F(GravellionReadToolsTest, TheWrittenListingIsWhatTheJSONWriterWritesForIt) {
  // These titles need escaping, hold raw control bytes, go outside ASCII or are empty, so the
  // written bytes depend on the writer's escaping rules.
  const std::string titles[] = {"Quote \" and \\ back",           "a/b", "tab\there\nline", std::string("\x01\x7f", 2),
                                "\u65e5\u672c \u00e9 \U0001F600", ""};
  Json expected = Json::array({Json{{"id", "sheet"}, {"title", "Sheet sheet"}, {"updatedAt", "2025-03-04T05:06:07Z"}}});
  for (std::size_t i = 0; i < std::size(titles); ++i) {
    GravellionSheetRow row = sheetRow("t" + std::to_string(i));
    row.title = titles[i];
    // Row i is dated i+1 minutes before now, so newest first lists them in the order they are
    // added here, which is the order of expected.
    row.updatedAt = now - std::chrono::minutes(i + 1);
    queries.upsert(row);
    expected.push_back(
        Json{{"id", row.id}, {"title", titles[i]}, {"updatedAt", platform::formatInternetDateTime(row.updatedAt)}});
  }
  GravellionToolModule module(queries, nullptr, nullptr);
  for (const auto& definition : module.tools()) {
    if (definition.name != "gravellion_list_sheets") continue;
    // The handler is called directly so that the answer's written bytes, and not only its object,
    // can be checked.
    auto answer = definition.handler(Json::object(), mcp::Identity{"owner-1", std::nullopt});
    ASSERT_TRUE(answer.writtenObject());
    // Both forms must agree with the same listing: the bytes must equal the writer's output
    // exactly, and the object must equal the listing itself.
    EXPECT_EQ(*answer.writtenObject(), platform::writeJson(Json{{"sheets", expected}}));
    EXPECT_EQ(answer.object(), (Json{{"sheets", expected}}));
    // The empty listing is written compactly, without spaces.
    EXPECT_EQ(definition.handler(Json::object(), mcp::Identity{"nobody", std::nullopt}).writtenObject(),
              R"({"sheets":[]})");
  }
}

TEST_F(GravellionReadToolsTest, GetSheetReturnsTheDocumentWithTheRowsIDAndTitle) {
  Json sheet = call("gravellion_get_sheet", {{"sheetId", "sheet"}});
  EXPECT_EQ(sheet["id"], "sheet");
  EXPECT_EQ(sheet["title"], "Sheet sheet");
  // Fields other than id and title pass through untouched.
  EXPECT_EQ(sheet["extra"], Json::parse(R"({"k": 1})"));
  // The count is five because every category from SetUp is kept, including the malformed ones.
  EXPECT_EQ(sheet["categories"].size(), 5u);

  GravellionSheetRow foreign = sheetRow("foreign");
  foreign.ownerID = "owner-2";
  queries.upsert(foreign);
  // The lookup goes by id alone, so a sheet owned by owner-2 is still returned to the default
  // caller.
  EXPECT_EQ(call("gravellion_get_sheet", {{"sheetId", "foreign"}})["id"], "foreign");
}

// The sheet's answer is written from its stored text, as the JSON writer writes the document with
// the row's id and title; a stored text that is not the writer's own is decoded, to the same object.
TEST_F(GravellionReadToolsTest, TheWrittenSheetIsWhatTheJSONWriterWritesForTheDocument) {
  GravellionSheetRow titled = sheetRow("titled");
  titled.title = "Gear \"A\" / \u00e9";
  queries.upsert(titled);
  // This row is stored in the codec's own form. Its nested id and title must stay as they are;
  // only the top-level title gives way to the row's.
  queries.upsert(sheetRow("canonical", store::SnapshotCodec::encode(Json::parse(R"({
      "title": "stored", "b": [1, 2], "a": {"id": "inner", "title": "x/y"}, "zz": null})"))));
  GravellionToolModule module(queries, nullptr, nullptr);
  for (const auto& definition : module.tools()) {
    if (definition.name != "gravellion_get_sheet") continue;
    // "sheet" is stored as written by hand, spaced and out of order.
    for (const char* id : {"titled", "canonical", "sheet"}) {
      auto row = queries.get(id);
      ASSERT_TRUE(row);
      // The expected answer is the stored document with the row's id and title written over it.
      Json expected = Json::parse(row->data);
      expected["id"] = row->id;
      expected["title"] = row->title;
      auto answer = definition.handler(Json{{"sheetId", id}}, mcp::Identity{"owner-1", std::nullopt});
      EXPECT_EQ(answer.object(), expected) << id;
      // For the hand-written "sheet" only the object is compared, because its answer need not
      // carry written bytes; the other two rows must also match the writer's bytes.
      if (std::string(id) != "sheet") {
        ASSERT_TRUE(answer.writtenObject()) << id;
        EXPECT_EQ(*answer.writtenObject(), platform::writeJson(expected)) << id;
      }
    }
  }
}

// Whatever hand wrote the stored text, the sheet's answer is the one decoding it and writing the
// document with the row's id and title gives: the same bytes, or the same error. Each row keeps its
// top level in the writer's form, so that what differs lies deeper or in a value.
TEST_F(GravellionReadToolsTest, TheSheetIsAnsweredAsDecodingAndWritingItWould) {
  struct Row {
    const char* name;
    std::string data;
    bool fails;
  };
  // Rows marked fails cannot be decoded. The others decode but are not in the writer's form, so
  // their answer has to be rewritten rather than passed on as stored. Depth counts the outer
  // object: 1 plus 511 arrays is 512 levels and decodes, while 1 plus 512 is 513 levels and fails.
  const Row rows[] = {
      {"line feed inside a nested text", "{\"a\":{\"b\":\"x\ny\"}}", true},
      {"control character inside a nested text", "{\"a\":[\"x\x01y\"]}", true},
      {"NUL inside a text", std::string("{\"a\":\"x\0y\"}", 11), true},
      {"misspelt literal", R"({"categories":tru})", true},
      {"number past a double", R"({"a":1e400})", true},
      {"600 levels", "{\"a\":" + std::string(599, '[') + std::string(599, ']') + "}", true},
      {"one level past the bound", "{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}", true},
      {"text not UTF-8", "{\"a\":[\"\xff\"]}", true},
      {"nested keys out of order", R"({"a":{"y":1,"x":2}})", false},
      {"nested duplicate keys", R"({"a":{"x":1,"x":2}})", false},
      {"white space", R"({"a":{ "x": [1, 2] }})", false},
      {"capital exponent", R"({"a":1E2})", false},
      {"trailing zero", R"({"a":[1.50]})", false},
      {"negative zero", R"({"a":-0})", false},
      {"30-digit integer", R"({"a":123456789012345678901234567890})", false},
      {"needless escape", R"({"a":"\u0041"})", false},
      {"escaped key", R"({"a":{"k\u0065y":1}})", false},
      {"capital hex escape", R"({"a":"\u001F"})", false},
      {"long escape for a short one", R"({"a":"\u0008"})", false},
      {"lone surrogate", R"({"a":"\ud83d"})", false},
      {"plain slash", R"({"a":"x/y"})", false},
      {"writer's own, nested", store::SnapshotCodec::encode(Json::parse(R"({
          "a": {"n/": [1, -2, 2.5, -0.0, 1e20, 18446744073709551615, true, false, null, {}, []]},
          "id": "old", "t": "é \u0001 \b \" \\ / \ud83d\ude00", "u": {"a/b": 1, "a0": 2, "a\u0001": 3}})")),
       false},
      {"writer's own, empty", "{}", false},
      {"writer's own, at the bound", "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}", false},
  };
  GravellionToolModule module(queries, nullptr, nullptr);
  std::optional<mcp::ToolDefinition> getSheet;
  for (const auto& definition : module.tools())
    if (definition.name == "gravellion_get_sheet") getSheet = definition;
  ASSERT_TRUE(getSheet);
  // The answer's bytes, or the error's domain, code and message.
  auto outcome = [](auto&& answer) -> std::string {
    try {
      return answer();
    } catch (const platform::Error& error) {
      // Turning an error into text lets a failing reference decode and a failing tool call be
      // compared by a single EXPECT_EQ, down to domain, code and message.
      return "error " + error.domain() + " " + std::to_string(error.code()) + ": " + error.message();
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    queries.upsert(sheetRow("hand", row.data));
    // The store must keep the hand-written text exactly as given, or the tool would never see the
    // non-canonical input.
    ASSERT_EQ(stored("hand").data, row.data);
    std::string expected = outcome([&] {
      // This is the reference path: decode with the snapshot codec, set the row's id and title,
      // then write.
      Json document = store::SnapshotCodec::decode(row.data);
      document["id"] = "hand";
      document["title"] = "Sheet hand";
      return platform::writeJson(document);
    });
    std::string answered = outcome([&] {
      auto answer = getSheet->handler(Json{{"sheetId", "hand"}}, mcp::Identity{"owner-1", std::nullopt});
      // An answer without written bytes is written here, so both kinds of answer are compared as
      // bytes.
      return answer.writtenObject() ? *answer.writtenObject() : platform::writeJson(answer.value());
    });
    // Checks each row's fails flag against the reference outcome, so a wrongly labelled row is
    // caught.
    EXPECT_EQ(expected.starts_with("error "), row.fails) << expected;
    EXPECT_EQ(answered, expected);
  }
}

// Unknown ids give 404 in the tools' own domain, with the id placed between two spaces, so an
// empty id yields a double space. A stored array is refused with code 1 by the snapshot codec in
// all three tools that read the document.
TEST_F(GravellionReadToolsTest, ReadErrors) {
  queries.upsert(sheetRow("array", "[1]"));
  queries.upsert(sheetRow("broken", "{"));
  struct Case {
    const char* tool;
    Json arguments;
    const char* domain;
    long long code;
    const char* message;
  };
  const Case cases[] = {
      {"gravellion_get_sheet", {{"sheetId", ""}}, kErrorDomain, 404, "sheet  not found"},
      {"gravellion_get_sheet", {{"sheetId", "nope"}}, kErrorDomain, 404, "sheet nope not found"},
      {"gravellion_get_sheet",
       {{"sheetId", "array"}},
       store::SnapshotCodec::kErrorDomain,
       1,
       "snapshot is not a JSON object"},
      {"gravellion_list_categories",
       {{"sheetId", "array"}},
       store::SnapshotCodec::kErrorDomain,
       1,
       "snapshot is not a JSON object"},
      {"gravellion_list_items",
       {{"sheetId", "array"}},
       store::SnapshotCodec::kErrorDomain,
       1,
       "snapshot is not a JSON object"},
      {"gravellion_get_sheet", {{"sheetId", "broken"}}, platform::kJsonErrorDomain, -1, nullptr},
  };
  for (const auto& c : cases) {
    Failure failure = callFailing(c.tool, c.arguments);
    EXPECT_EQ(failure.domain, c.domain) << c.tool << " " << c.arguments;
    // A negative code or a null message means only the domain is checked, as for the JSON reader's
    // error on "{".
    if (c.code >= 0) {
      EXPECT_EQ(failure.code, c.code);
    }
    if (c.message) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

TEST_F(GravellionReadToolsTest, ListCategoriesCopiesIDsAndNamesAsStored) {
  // Ids and names are copied without decoding entities or converting types. A missing id or name
  // becomes an empty string, id 5 stays a number, and c5 is listed even though its items are not a
  // list.
  EXPECT_EQ(call("gravellion_list_categories", {{"sheetId", "sheet"}}),
            Json::parse(R"({"sheetId": "sheet", "categories": [
    {"id": "c1", "name": "Tools &amp; Parts"}, {"id": "C1", "name": 7}, {"id": "", "name": "No id"},
    {"id": 5, "name": ""}, {"id": "c5", "name": ""}]})"));
  // Unlike get_sheet, an unknown sheet is not an error here: the answer is an empty list with no
  // sheetId.
  EXPECT_EQ(call("gravellion_list_categories", {{"sheetId", "nope"}}), Json::parse(R"({"categories": []})"));
  queries.upsert(sheetRow("stub", "{}"));
  EXPECT_EQ(call("gravellion_list_categories", {{"sheetId", "stub"}}),
            Json::parse(R"({"sheetId": "stub", "categories": []})"));
  queries.upsert(sheetRow("odd", R"({"categories": [{"id": "x"}, 3]})"));
  // A single non-object entry empties the whole list rather than being skipped.
  EXPECT_EQ(call("gravellion_list_categories", {{"sheetId", "odd"}}),
            Json::parse(R"({"sheetId": "odd", "categories": []})"));
}

TEST_F(GravellionReadToolsTest, ListItemsFlattensAndFiltersByExactCategoryID) {
  auto itemIDs = [&](const Json& arguments) {
    std::vector<std::string> ids;
    Json result = call("gravellion_list_items", arguments);
    for (const auto& item : result["items"])
      ids.push_back(item["id"].get<std::string>() + "@" + item["categoryId"].get<std::string>());
    return ids;
  };
  using IDs = std::vector<std::string>;
  // Items are flattened in category order, and each takes the id of the category that holds it. So
  // i1's stored "wrong" becomes c1, items under the category with no id or with id 5 get an empty
  // string, and c5 adds nothing.
  EXPECT_EQ(itemIDs(Json{{"sheetId", "sheet"}}), (IDs{"i1@c1", "i2@c1", "i3@C1", "i4@", "i5@"}));
  EXPECT_EQ(itemIDs(Json{{"sheetId", "sheet"}, {"categoryId", "c1"}}), (IDs{"i1@c1", "i2@c1"}));
  // The filter is exact and case-sensitive: "C1" does not match c1.
  EXPECT_EQ(itemIDs(Json{{"sheetId", "sheet"}, {"categoryId", "C1"}}), (IDs{"i3@C1"}));
  // An empty filter matches exactly the items whose category id came out empty.
  EXPECT_EQ(itemIDs(Json{{"sheetId", "sheet"}, {"categoryId", ""}}), (IDs{"i4@", "i5@"}));
  // A filter that is not a string is ignored, so every item is returned.
  EXPECT_EQ(itemIDs(Json{{"sheetId", "sheet"}, {"categoryId", 5}}), (IDs{"i1@c1", "i2@c1", "i3@C1", "i4@", "i5@"}));

  Json first = call("gravellion_list_items", {{"sheetId", "sheet"}})["items"][0];
  // The item keeps only its id, its name and the holding category's id.
  EXPECT_EQ(first, Json::parse(R"({"id": "i1", "name": "Saw", "categoryId": "c1"})"));
  EXPECT_EQ(call("gravellion_list_items", {{"sheetId", "sheet"}})["sheetId"], "sheet");
  // As with categories, an unknown sheet gives an empty list with no sheetId.
  EXPECT_EQ(call("gravellion_list_items", {{"sheetId", "nope"}}), Json::parse(R"({"items": []})"));
  queries.upsert(sheetRow("stub", "{}"));
  EXPECT_EQ(call("gravellion_list_items", {{"sheetId", "stub"}}), Json::parse(R"({"sheetId": "stub", "items": []})"));
}

TEST_F(GravellionReadToolsTest, ReadsNeverWrite) {
  GravellionSheetRow before = stored("sheet");
  clearNotifications();
  call("gravellion_get_sheet", {{"sheetId", "sheet"}});
  call("gravellion_list_categories", {{"sheetId", "sheet"}});
  call("gravellion_list_items", {{"sheetId", "sheet"}});
  call("gravellion_list_sheets", Json::object());
  // The row is compared field by field and no notification may appear, so a read that touched
  // updatedAt or signalled a change would fail here.
  EXPECT_EQ(stored("sheet"), before);
  EXPECT_TRUE(notifications().empty());
}

}  // namespace
}  // namespace quorlin::gravellion::testing
