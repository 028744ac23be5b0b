/*
 * Tests the sheet-authoring tools against the sheet-store fixture: creating a sheet, and adding,
 * updating, deleting and check-toggling items. Each edit loads the stored JSON document of the
 * sheet by id, changes its categories, writes it back with the fixture's current time as
 * updatedAt, and notifies the owner's change name. SetUp seeds sheet "s" with an extra top-level
 * key, one id used in two categories, a non-boolean "checked" and an item without an id, so merge,
 * match and keep rules can be seen. Refused edits must leave stored rows untouched and send no
 * notification.
 */
#include <gtest/gtest.h>

#include <regex>

#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "SheetStoreFixture.h"

namespace quorlin::gravellion::testing {
namespace {

using std::chrono::seconds;

// Generated ids must be upper-case UUID text; the match must cover the whole string.
bool isUpperUUID(const std::string& text) {
  static const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_match(text, pattern);
}

class GravellionAuthoringToolsTest : public SheetStoreFixture {
 protected:
  void SetUp() override {
    // Item "dup" appears in both categories, so first-match and all-match edits can be told apart.
    queries.upsert(sheetRow("s", R"({"keep": true, "categories": [
      {"id": "c1", "name": "Camera", "order": 3, "items": [
        {"id": "i1", "name": "Body", "checked": true, "webLinks": [{"id": "L", "url": "https://Example.com/a", "title": "t", "addedAt": "x"}]},
        {"id": "dup", "name": "first", "checked": "yes"}]},
      {"id": "c2", "name": "Grip", "items": [{"id": "dup", "name": "second"}, {"name": "no id"}]}
    ]})"));
    // Clearing after the seed leaves only the test's own notifications to check.
    clearNotifications();
  }
  // Moves the clock so that every edit's new update time can be told from the last.
  void tick() { now += seconds(1); }
};

TEST_F(GravellionAuthoringToolsTest, CreateSheetMakesAnEmptySheetOwnedByTheCaller) {
  // With no arguments, the id is generated, the title is "Untitled", the caller owns the row, both
  // times are now, and the document holds an empty categories array.
  Json result = call("gravellion_create_sheet", Json::object(), "owner-9");
  std::string id = result["sheet"]["id"];
  EXPECT_TRUE(isUpperUUID(id)) << id;
  EXPECT_EQ(result["sheet"]["title"], "Untitled");
  GravellionSheetRow row = stored(id);
  EXPECT_EQ(row, (GravellionSheetRow{id, "owner-9", "Untitled", R"({"categories":[]})", now, now}));
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-9")});

  // Titles are entity-decoded and an empty title is kept, but a non-string title falls back to
  // "Untitled".
  const std::pair<Json, std::string> titles[] = {
      {Json{{"sheetId", "t1"}, {"title", "Tools &amp; Parts"}}, "Tools & Parts"},
      {Json{{"sheetId", "t2"}, {"title", ""}}, ""},
      {Json{{"sheetId", "t3"}, {"title", 4}}, "Untitled"},
  };
  for (const auto& [arguments, title] : titles) {
    EXPECT_EQ(call("gravellion_create_sheet", arguments)["sheet"]["title"], title);
    EXPECT_EQ(stored(arguments["sheetId"]).title, title);
  }
  // An empty sheet id is taken as given rather than replaced by a generated one.
  EXPECT_EQ(call("gravellion_create_sheet", {{"sheetId", ""}})["sheet"]["id"], "");
}

// A clash gives 409 and leaves the row and the notifications untouched.
TEST_F(GravellionAuthoringToolsTest, CreateSheetRefusesAnIDThatExists) {
  GravellionSheetRow before = stored("s");
  Failure failure = callFailing("gravellion_create_sheet", {{"sheetId", "s"}, {"title", "New"}});
  EXPECT_EQ(failure.domain, kErrorDomain);
  EXPECT_EQ(failure.code, 409);
  EXPECT_EQ(failure.message, "sheet s already exists");
  EXPECT_EQ(stored("s"), before);
  EXPECT_TRUE(notifications().empty());
}

// The new item has only id, name and checked false. Other keys of the document and of other
// categories survive the rewrite, and updatedAt moves to the ticked time.
TEST_F(GravellionAuthoringToolsTest, AddItemAppendsToTheCategoryWithThatIDOrAddsOne) {
  tick();
  Json item = call("gravellion_add_item",
                   {{"sheetId", "s"}, {"categoryId", "c2"}, {"itemId", "new"}, {"name", "Arm &amp; clamp"}})["item"];
  EXPECT_EQ(item, Json::parse(R"({"id": "new", "name": "Arm & clamp", "checked": false})"));
  Json document = storedDocument("s");
  EXPECT_EQ(document["categories"][1]["items"].back(), item);
  EXPECT_EQ(document["keep"], true);
  EXPECT_EQ(document["categories"][0]["order"], 3);
  EXPECT_EQ(stored("s").updatedAt, now);

  // No matching id: a new category each time, never matched by name.
  call("gravellion_add_item", {{"sheetId", "s"}, {"categoryName", "Sound"}, {"name", "a"}});
  call("gravellion_add_item", {{"sheetId", "s"}, {"categoryName", "Sound"}, {"name", "b"}});
  call("gravellion_add_item", {{"sheetId", "s"}, {"name", "c"}});
  call("gravellion_add_item",
       {{"sheetId", "s"}, {"categoryId", "given"}, {"categoryName", "X &lt;1&gt;"}, {"name", "d"}});
  document = storedDocument("s");
  ASSERT_EQ(document["categories"].size(), 6u);
  EXPECT_EQ(document["categories"][2]["name"], "Sound");
  EXPECT_EQ(document["categories"][3]["name"], "Sound");
  EXPECT_NE(document["categories"][2]["id"], document["categories"][3]["id"]);
  EXPECT_TRUE(isUpperUUID(document["categories"][2]["id"]));
  EXPECT_EQ(document["categories"][4]["name"], "Uncategorized");
  // Comparing the whole category shows that a new category holds only id, name and items.
  EXPECT_EQ(document["categories"][5], Json::parse(R"({"id": "given", "name": "X <1>", "items": [)" +
                                                   document["categories"][5]["items"][0].dump() + "]}"));
  EXPECT_TRUE(isUpperUUID(document["categories"][5]["items"][0]["id"]));
}

// Only qty, notes and links are taken beyond id and name: qty keeps any JSON, null included, other
// keys are dropped, and checked is forced false. Notes are decoded and dropped when empty. Links
// that are not http addresses are discarded; each kept one becomes a webLinks entry with a
// generated id, the host as title, and an addedAt time.
TEST_F(GravellionAuthoringToolsTest, AddItemTakesOnlyIDNameQtyNotesAndLinks) {
  struct Case {
    Json extra;
    Json expectedExtra;  // keys of the stored item besides id, name and checked
  };
  const Case cases[] = {
      {{{"qty", "2"}}, {{"qty", "2"}}},
      {{{"qty", 2.5}}, {{"qty", 2.5}}},
      {{{"qty", nullptr}}, {{"qty", nullptr}}},
      {{{"price", 3}, {"tags", {"a"}}, {"checked", true}, {"vendor", "v"}}, Json::object()},
      {{{"notes", "&amp;"}}, {{"notes", "&"}}},
      {{{"notes", ""}}, Json::object()},
      {{{"links", {"ftp://x.org", "https://kit.example.com/p"}}},
       {{"webLinks",
         {{{"url", "https://kit.example.com/p"}, {"title", "kit.example.com"}, {"addedAt", "2025-03-04T05:06:07Z"}}}}}},
      {{{"links", {"nope"}}}, Json::object()},
  };
  // Every case appends to category c1 with item id "x", so the newest item is the one to compare.
  for (const auto& c : cases) {
    Json arguments = c.extra;
    arguments["sheetId"] = "s";
    arguments["categoryId"] = "c1";
    arguments["itemId"] = "x";
    arguments["name"] = "X";
    Json item = call("gravellion_add_item", arguments)["item"];
    Json expected = {{"id", "x"}, {"name", "X"}, {"checked", false}};
    expected.update(c.expectedExtra);
    // The link id is generated, so it is checked for shape and then removed before comparing.
    if (item.contains("webLinks")) {
      EXPECT_TRUE(isUpperUUID(item["webLinks"][0]["id"]));
      item["webLinks"][0].erase("id");
    }
    EXPECT_EQ(item, expected) << c.extra;
    Json stored = storedDocument("s")["categories"][0]["items"].back();
    if (stored.contains("webLinks")) stored["webLinks"][0].erase("id");
    EXPECT_EQ(stored, expected) << c.extra;
  }
}

TEST_F(GravellionAuthoringToolsTest, UpdateItemMergesThePatchIntoTheFirstMatch) {
  tick();
  // The patch id is ignored, null values and unknown keys are stored, strings are decoded, and
  // keys the patch omits, such as checked, stay. Links are merged into webLinks and then removed.
  Json item = call(
      "gravellion_update_item",
      {{"sheetId", "s"},
       {"itemId", "i1"},
       {"patch",
        {{"id", "changed"},
         {"qty", nullptr},
         {"vendor", "A &amp; B"},
         {"custom", {1, 2}},
         {"links", {"https://example.com/A", "https://new.example.com/x", "https://new.example.com/x"}}}}})["item"];
  EXPECT_EQ(item["id"], "i1");
  EXPECT_EQ(item["qty"], nullptr);
  EXPECT_EQ(item["vendor"], "A & B");
  EXPECT_EQ(item["custom"], Json::parse("[1, 2]"));
  EXPECT_EQ(item["checked"], true);
  EXPECT_FALSE(item.contains("links"));
  // The address the item had (in other letter case) is not added again; the two new ones are
  // compared only with the old links, so both stay.
  ASSERT_EQ(item["webLinks"].size(), 3u);
  EXPECT_EQ(item["webLinks"][0]["id"], "L");
  EXPECT_EQ(item["webLinks"][1]["url"], "https://new.example.com/x");
  EXPECT_EQ(item["webLinks"][2]["url"], "https://new.example.com/x");
  EXPECT_EQ(storedDocument("s")["categories"][0]["items"][0], item);
  EXPECT_EQ(stored("s").updatedAt, now);

  // Duplicated ids: only the one in the earlier category changes.
  call("gravellion_update_item", {{"sheetId", "s"}, {"itemId", "dup"}, {"patch", {{"name", "changed"}}}});
  Json document = storedDocument("s");
  EXPECT_EQ(document["categories"][0]["items"][1]["name"], "changed");
  EXPECT_EQ(document["categories"][1]["items"][0]["name"], "second");

  // A patch "webLinks" replaces the list.
  item = call("gravellion_update_item",
              {{"sheetId", "s"},
               {"itemId", "i1"},
               {"patch", {{"webLinks", Json::array()}, {"links", {"https://z.example.com"}}}}})["item"];
  EXPECT_EQ(item["webLinks"], Json::array());
}

// A missing item still rewrites the sheet: the document is unchanged, but updatedAt moves and the
// owner is notified.
TEST_F(GravellionAuthoringToolsTest, UpdateItemWithoutAMatchReturnsAnEmptyItemAndStillMovesTheSheet) {
  Json before = storedDocument("s");
  tick();
  EXPECT_EQ(call("gravellion_update_item", {{"sheetId", "s"}, {"itemId", "none"}, {"patch", {{"name", "x"}}}}),
            Json::parse(R"({"item": {}})"));
  EXPECT_EQ(storedDocument("s"), before);
  EXPECT_EQ(stored("s").updatedAt, now);
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-1")});
}

// Every item with the id is removed across all categories, and the reply names the id even when
// nothing matched.
TEST_F(GravellionAuthoringToolsTest, DeleteItemRemovesEveryItemWithTheID) {
  EXPECT_EQ(call("gravellion_delete_item", {{"sheetId", "s"}, {"itemId", "dup"}}),
            Json::parse(R"({"deleted": "dup"})"));
  Json document = storedDocument("s");
  EXPECT_EQ(document["categories"][0]["items"].size(), 1u);
  EXPECT_EQ(document["categories"][1]["items"], Json::parse(R"([{"name": "no id"}])"));
  EXPECT_EQ(call("gravellion_delete_item", {{"sheetId", "s"}, {"itemId", "none"}}),
            Json::parse(R"({"deleted": "none"})"));
  // An empty id matches no item, not even one without an id.
  call("gravellion_delete_item", {{"sheetId", "s"}, {"itemId", ""}});
  EXPECT_EQ(storedDocument("s")["categories"][1]["items"].size(), 1u);
}

// A boolean flips, and any other value becomes true. A missing item answers false and changes
// nothing.
TEST_F(GravellionAuthoringToolsTest, ToggleCheckFlipsOrSetsTrue) {
  const std::tuple<const char*, bool> cases[] = {
      {"i1", false},    // true -> false
      {"i1", true},     // false -> true
      {"dup", true},    // "yes" is no boolean: true
      {"dup", false},   // now a boolean
      {"none", false},  // no match
  };
  for (const auto& [itemID, expected] : cases)
    EXPECT_EQ(call("gravellion_toggle_check", {{"sheetId", "s"}, {"itemId", itemID}}),
              (Json{{"itemId", itemID}, {"checked", expected}}))
        << itemID;
  // Only the first "dup", in the first category, was toggled; the one in the second category never
  // gained the key.
  EXPECT_FALSE(storedDocument("s")["categories"][1]["items"][0].contains("checked"));
}

// Edits find the sheet by id alone, whoever calls, and the row keeps its owner.
TEST_F(GravellionAuthoringToolsTest, ItemEditsFindAnotherOwnersSheetByItsID) {
  GravellionSheetRow foreign = sheetRow("foreign");
  foreign.ownerID = "owner-2";
  queries.upsert(foreign);
  call("gravellion_add_item", {{"sheetId", "foreign"}, {"name", "x"}}, "owner-1");
  EXPECT_EQ(storedDocument("foreign")["categories"].size(), 1u);
  EXPECT_EQ(stored("foreign").ownerID, "owner-2");
}

// A document without categories is only listed locally and is refused with 409. So is a categories
// value that is not an array of objects, or a target category whose items are not one. A missing
// sheet gives 404, so an empty id yields "sheet  not found" with two spaces.
TEST_F(GravellionAuthoringToolsTest, ItemEditsRefuseWhatTheyCannotReadAndWriteNothing) {
  queries.upsert(sheetRow("stub", "{}"));
  queries.upsert(sheetRow("object", R"({"categories": {"a": 1}})"));
  queries.upsert(sheetRow("mixed", R"({"categories": [{"id": "c"}, 2]})"));
  queries.upsert(sheetRow("items", R"({"categories": [{"id": "c", "items": {"i": 1}}]})"));
  clearNotifications();
  struct Case {
    const char* tool;
    Json arguments;
    long long code;
    std::string message;
  };
  const std::string stubText =
      "sheet stub is only listed on this computer: its contents are not here, so an edit would replace the web "
      "copy with a near-empty sheet. Edit it on the web, or replace it whole with gravellion_import_sheet.";
  auto malformed = [](const char* id) {
    return std::string("sheet ") + id +
           " cannot be edited here: its stored \"categories\" is not an array of objects, and an edit would rewrite "
           "it as empty.";
  };
  const Case cases[] = {
      {"gravellion_add_item", {{"sheetId", "stub"}, {"name", "x"}}, 409, stubText},
      {"gravellion_update_item", {{"sheetId", "stub"}, {"itemId", "x"}, {"patch", Json::object()}}, 409, stubText},
      {"gravellion_delete_item", {{"sheetId", "stub"}, {"itemId", "x"}}, 409, stubText},
      {"gravellion_toggle_check", {{"sheetId", "stub"}, {"itemId", "x"}}, 409, stubText},
      {"gravellion_add_item", {{"sheetId", "object"}, {"name", "x"}}, 409, malformed("object")},
      {"gravellion_delete_item", {{"sheetId", "mixed"}, {"itemId", "x"}}, 409, malformed("mixed")},
      {"gravellion_add_item",
       {{"sheetId", "items"}, {"categoryId", "c"}, {"name", "x"}},
       409,
       "category c of sheet items cannot be edited here: its stored \"items\" is not an array of objects, and this "
       "edit would lose them."},
      {"gravellion_add_item", {{"sheetId", ""}, {"name", "x"}}, 404, "sheet  not found"},
      {"gravellion_update_item",
       {{"sheetId", "nope"}, {"itemId", "x"}, {"patch", Json::object()}},
       404,
       "sheet nope not found"},
      {"gravellion_delete_item", {{"sheetId", "nope"}, {"itemId", "x"}}, 404, "sheet nope not found"},
      {"gravellion_toggle_check", {{"sheetId", "nope"}, {"itemId", "x"}}, 404, "sheet nope not found"},
  };
  std::map<std::string, GravellionSheetRow> before;
  // The snapshot is taken before the tick, so an edit that wrote the row would show up as a
  // changed updatedAt.
  for (const char* id : {"stub", "object", "mixed", "items"}) before[id] = stored(id);
  tick();
  for (const auto& c : cases) {
    Failure failure = callFailing(c.tool, c.arguments);
    EXPECT_EQ(failure.domain, kErrorDomain);
    EXPECT_EQ(failure.code, c.code) << c.tool << " " << c.arguments;
    EXPECT_EQ(failure.message, c.message);
  }
  for (const auto& [id, row] : before) EXPECT_EQ(stored(id), row) << id;
  EXPECT_TRUE(notifications().empty());
  // A category with unreadable items is passed over by the searching edits, and kept.
  call("gravellion_delete_item", {{"sheetId", "items"}, {"itemId", "i"}});
  // The delete succeeds, skipping the category whose items are not an array, and keeps that
  // category's items as they were.
  EXPECT_EQ(storedDocument("items")["categories"][0]["items"], Json::parse(R"({"i": 1})"));
}

}  // namespace
}  // namespace quorlin::gravellion::testing
