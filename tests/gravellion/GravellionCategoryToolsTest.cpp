/*
 * Tests the category delete and rename tools. It first checks the pure rule that picks one
 * category from an id or a name, then runs both tools against a stored sheet through the fixture's
 * call helpers. Those tests check each reply, the stored document, the update time and the change
 * notifications. The last test checks that each refusal reports its domain, code and text and
 * leaves the stored rows and notifications as they were.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/gravellion/GravellionCategoryTools.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "SheetStoreFixture.h"

namespace quorlin::gravellion::testing {
namespace {

using std::chrono::seconds;

// An id that is not a string never matches, and neither does a name, on either side: the numeric
// id 4 and the numeric name 5 each give nullopt. A matched id wins over any name. Otherwise the
// name must equal the whole stored name after trimming, case folding and entity decoding.
TEST(GravellionCategoryMatch, ByIDThenByWholeNameIgnoringCaseSpaceAndEntities) {
  // Entry 3 repeats entry 0's name without an id, entry 2's name is only spaces, and entries 4 and
  // 5 carry a number where a string is expected.
  Json categories = Json::parse(R"([
    {"id": "a", "name": "Tools & Parts"},
    {"id": "b", "name": "Éclairage"},
    {"id": "c", "name": "  "},
    {"name": "Tools & Parts"},
    {"id": 4, "name": "Numbered"},
    {"id": "e", "name": 5}
  ])");
  struct Case {
    Json arguments;
    std::optional<std::size_t> expected;
  };
  // For example, " tools &amp; PARTS \n" trims, decodes and folds to "tools & parts". That matches
  // index 0 and index 3, and the earlier one is returned. "ÉCLAIRAGE" shows that case folding also
  // covers non-ASCII letters.
  const Case cases[] = {
      {{{"categoryId", "b"}, {"categoryName", "Tools & Parts"}}, 1},  // the id wins
      {{{"categoryId", "zz"}, {"categoryName", "éclairage"}}, 1},     // an unknown id falls back to the name
      {{{"categoryId", ""}, {"categoryName", "ÉCLAIRAGE"}}, 1},
      {{{"categoryName", " tools &amp; PARTS \n"}}, 0},  // the first of two equal names
      {{{"categoryName", "Tools"}}, std::nullopt},       // no prefix match
      {{{"categoryName", "   "}}, 2},                    // only spaces matches a blank name
      {{{"categoryId", "A"}}, std::nullopt},             // ids are exact
      {{{"categoryId", 4}}, std::nullopt},
      {{{"categoryName", "5"}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    Json arguments = c.arguments;
    // sheetId is set on a copy, so a failing case prints only its own fields.
    arguments["sheetId"] = "s";
    auto read = quorlin::mcp::readArguments<GravellionCategoryTools::DeleteArguments>(arguments);
    EXPECT_EQ(GravellionCategoryTools::matchCategory(read.categoryId, read.categoryName, categories), c.expected)
        << c.arguments;
  }
}

// Seeds sheet "s" with five categories. "full" holds three items. The id-less "Empty" has no items
// of its own but a subcategory with one. "odd" has items stored as a string. Two categories share
// the name "Twin". SetUp then drops the seeding's notification and moves the clock one second on,
// so edit times differ from the seed time.
class GravellionCategoryToolsTest : public SheetStoreFixture {
 protected:
  void SetUp() override {
    queries.upsert(sheetRow("s", R"({"categories": [
      {"id": "full", "name": "Camera", "items": [{"id": "1"}, {"id": "2"}, {"id": "3"}], "expanded": true},
      {"name": "Empty", "items": [], "subcategories": [{"items": [{"id": "deep"}]}]},
      {"id": "odd", "name": "Odd", "items": "unreadable"},
      {"id": "same", "name": "Twin"},
      {"id": "same2", "name": "Twin"}
    ]})"));
    clearNotifications();
    now += seconds(1);
  }
  // Returns the stored category ids in order, with "-" for a category that has none.
  std::vector<std::string> categoryIDs() {
    std::vector<std::string> ids;
    Json document = storedDocument("s");
    for (const auto& category : document["categories"]) ids.push_back(category.value("id", "-"));
    return ids;
  }
};

// The second delete matches "Empty" by its lowercased name and reports an empty id because the
// category has none. The third removes only the first of the two "Twin" categories, leaving
// "same2".
TEST_F(GravellionCategoryToolsTest, DeleteRemovesTheCategoryWithItsItemsWhenAsked) {
  EXPECT_EQ(call("gravellion_delete_category", {{"sheetId", "s"}, {"categoryId", "full"}, {"deleteItems", true}}),
            Json::parse(R"({"deleted": {"id": "full", "name": "Camera", "itemsRemoved": 3}})"));
  // Subcategories neither count nor stay.
  EXPECT_EQ(call("gravellion_delete_category", {{"sheetId", "s"}, {"categoryName", "empty"}}),
            Json::parse(R"({"deleted": {"id": "", "name": "Empty", "itemsRemoved": 0}})"));
  EXPECT_EQ(call("gravellion_delete_category", {{"sheetId", "s"}, {"categoryName", "twin"}}),
            Json::parse(R"({"deleted": {"id": "same", "name": "Twin", "itemsRemoved": 0}})"));
  EXPECT_EQ(categoryIDs(), (std::vector<std::string>{"odd", "same2"}));
  // Three edits within one millisecond of the clock still get three distinct, rising times.
  EXPECT_EQ(stored("s").updatedAt, now + std::chrono::milliseconds(2));
  // One notification is sent per successful edit.
  EXPECT_EQ(notifications().size(), 3u);
}

// The name is matched case-insensitively. The new name is entity-decoded but keeps its surrounding
// spaces, and every other key of the category is kept.
TEST_F(GravellionCategoryToolsTest, RenameKeepsIDItemsAndOtherKeys) {
  EXPECT_EQ(
      call("gravellion_rename_category", {{"sheetId", "s"}, {"categoryName", "camera"}, {"newName", " A &amp; B "}}),
      Json::parse(R"({"category": {"id": "full", "previousName": "Camera", "name": " A & B "}})"));
  Json category = storedDocument("s")["categories"][0];
  EXPECT_EQ(
      category,
      Json::parse(
          R"({"id": "full", "name": " A & B ", "items": [{"id": "1"}, {"id": "2"}, {"id": "3"}], "expanded": true})"));
  // A single edit is stamped with the clock's current time.
  EXPECT_EQ(stored("s").updatedAt, now);
  // Renaming a category with unreadable items keeps them as they are.
  call("gravellion_rename_category", {{"sheetId", "s"}, {"categoryId", "odd"}, {"newName", "Even"}});
  // Index 2 is still "odd" because nothing was deleted in this test.
  EXPECT_EQ(storedDocument("s")["categories"][2]["items"], "unreadable");
}

// The "stub" row stores an empty document, which both tools treat as a sheet whose contents are
// absent. Snapshots are taken after its notification is cleared.
TEST_F(GravellionCategoryToolsTest, RefusalsFailWithTheirTextsAndWriteNothing) {
  queries.upsert(sheetRow("stub", "{}"));
  clearNotifications();
  GravellionSheetRow before = stored("s");
  GravellionSheetRow stubBefore = stored("stub");
  struct Case {
    const char* tool;
    Json arguments;
    long long code;
    std::string message;
  };
  // A deleteItems that is not literally true counts as not given. The "odd" category refuses even
  // with deleteItems. A missing match is 409 for delete but 404 for rename. Rename checks newName
  // before it looks up the sheet, so "nope" fails with 400 until a newName is given and then with
  // 404.
  const Case cases[] = {
      {"gravellion_delete_category",
       {{"sheetId", "s"}, {"categoryId", "full"}},
       409,
       "category holds 3 item(s) — pass deleteItems: true to remove them along with it"},
      {"gravellion_delete_category",
       {{"sheetId", "s"}, {"categoryId", "full"}, {"deleteItems", "yes"}},
       409,
       "category holds 3 item(s) — pass deleteItems: true to remove them along with it"},
      {"gravellion_delete_category", {{"sheetId", "s"}, {"categoryName", "nothing"}}, 409, "no category matched"},
      {"gravellion_delete_category", {{"sheetId", "s"}}, 409, "no category matched"},
      {"gravellion_delete_category",
       {{"sheetId", "s"}, {"categoryId", "odd"}, {"deleteItems", true}},
       409,
       "category odd of sheet s cannot be edited here: its stored \"items\" is not an array of objects, and this "
       "edit would lose them."},
      {"gravellion_delete_category", {{"sheetId", ""}, {"categoryId", "full"}}, 404, "sheet  not found"},
      {"gravellion_delete_category",
       {{"sheetId", "stub"}, {"categoryName", "x"}},
       409,
       "sheet stub is only listed on this computer: its contents are not here, so an edit would replace the web "
       "copy with a near-empty sheet. Edit it on the web, or replace it whole with gravellion_import_sheet."},
      {"gravellion_rename_category",
       {{"sheetId", "s"}, {"categoryName", "nothing"}, {"newName", "x"}},
       404,
       "no category matched"},
      {"gravellion_rename_category",
       {{"sheetId", "s"}, {"categoryId", "full"}, {"newName", "   "}},
       400,
       "newName is required"},
      {"gravellion_rename_category",
       {{"sheetId", "s"}, {"categoryId", "full"}, {"newName", 3}},
       400,
       "newName is required"},
      {"gravellion_rename_category", {{"sheetId", "nope"}}, 400, "newName is required"},
      {"gravellion_rename_category", {{"sheetId", "nope"}, {"newName", "x"}}, 404, "sheet nope not found"},
  };
  for (const auto& c : cases) {
    // Each failure must come from the tool's own error domain.
    Failure failure = callFailing(c.tool, c.arguments);
    EXPECT_EQ(failure.domain, kErrorDomain);
    EXPECT_EQ(failure.code, c.code) << c.tool << " " << c.arguments;
    EXPECT_EQ(failure.message, c.message);
  }
  // Only the rows staying equal to the snapshots and the absence of notifications show that no
  // refusal wrote anything.
  EXPECT_EQ(stored("s"), before);
  EXPECT_EQ(stored("stub"), stubBefore);
  EXPECT_TRUE(notifications().empty());
}

}  // namespace
}  // namespace quorlin::gravellion::testing
