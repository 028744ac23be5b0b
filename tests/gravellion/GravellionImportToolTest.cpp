/*
 * Tests the import tool, which writes a whole set of categories into a sheet: a new row, or an
 * existing one in replace or append mode. A fixture helper builds a fresh tool on the test's store
 * with a record function and runs it as a given user. importFailing turns a platform::Error into a
 * Failure. The static helpers storedItem, storedCategory and webLinks are checked on their own for
 * how payload items are turned into stored form. ExistingSheetImportTest seeds a synced sheet to
 * check what replace keeps, what refusals leave untouched, and when the background task hands a
 * list to the archive record function and to the memory-release callback.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

#include "QuorlinAgent/gravellion/GravellionImportTool.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "SheetStoreFixture.h"
#include "support/Patience.h"

namespace quorlin::gravellion::testing {
namespace {

using std::chrono::seconds;

// Matches only a whole string of uppercase hex groups shaped 8-4-4-4-12, so a lowercase id fails
// the check.
bool isUpperUUID(const std::string& text) {
  static const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_match(text, pattern);
}

// The archive records an import made, as they arrive from the import's background task. The
// state is shared with the record function, which may still run after the test has ended.
class RecordedLists {
 public:
  // The lambda captures the shared_ptr by value, so State lives as long as any copy of the
  // function, even after this object is gone. Each record is appended under the mutex and wakes
  // every waiter.
  GravellionImportTool::RecordList function() {
    return [state = state_](const Json& record) {
      std::lock_guard lock(state->mutex);
      state->records.push_back(record);
      state->arrived.notify_all();
    };
  }
  // Waits (bounded) until `count` records have arrived; returns them all.
  std::vector<Json> waitFor(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    // The predicate form also returns when the patience runs out. The caller then gets fewer
    // records, and its size assertion fails instead of hanging.
    state_->arrived.wait_for(lock, quorlin::testing::kPatience, [&] { return state_->records.size() >= count; });
    // The copy is made while the lock is still held, so a record arriving late cannot tear it.
    return state_->records;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Json> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class GravellionImportToolTest : public SheetStoreFixture {
 protected:
  // A new tool is built for every call. userID defaults to "owner-1", which becomes the ownerID of
  // any sheet the import creates.
  Json import(const Json& arguments, const std::string& userID = "owner-1") {
    return GravellionImportTool(queries, lists.function())
        .run(mcp::readArguments<GravellionImportTool::Arguments>(arguments), mcp::Identity{userID, std::nullopt});
  }
  // If nothing is thrown, the test is marked failed and an empty Failure is returned. Exceptions
  // other than platform::Error pass through.
  Failure importFailing(const Json& arguments) {
    try {
      import(arguments);
    } catch (const platform::Error& error) {
      return {error.domain(), error.code(), error.message()};
    }
    ADD_FAILURE() << "import did not fail: " << arguments;
    return {};
  }
  RecordedLists lists;
};

// Camera holds three items and Empty none, which gives the counts 2 categories and 3 items that
// the tests expect.
Json twoCategories() {
  return Json::parse(R"([
    {"name": "Camera", "items": [{"name": "Body"}, {"name": "Lens"}, {"name": "Card"}]},
    {"name": "Empty"}
  ])");
}

// With no sheetId the tool creates a row with a generated uppercase id. The new row is owned by
// the calling user, created now and never synced. Its document holds only "categories", and a
// category without items still gets an id and an empty items array.
TEST_F(GravellionImportToolTest, CreatesANewSheetAndCountsWhatItLanded) {
  Json result = import({{"title", "Shoot &amp; more"}, {"categories", twoCategories()}}, "owner-7");
  std::string id = result["sheet"]["id"];
  EXPECT_TRUE(isUpperUUID(id));
  EXPECT_EQ(
      result,
      (Json{{"sheet", {{"id", id}, {"title", "Shoot & more"}}}, {"categoriesImported", 2}, {"itemsImported", 3}}));
  GravellionSheetRow row = stored(id);
  EXPECT_EQ(row.ownerID, "owner-7");
  EXPECT_EQ(row.createdAt, now);
  EXPECT_EQ(row.syncedAt, std::nullopt);
  Json document = storedDocument(id);
  EXPECT_EQ(document.size(), 1u);
  EXPECT_EQ(document["categories"][0]["name"], "Camera");
  EXPECT_EQ(document["categories"][1],
            (Json{{"id", document["categories"][1]["id"]}, {"name", "Empty"}, {"items", Json::array()}}));
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-7")});

  // Both rows are created with the default owner, the title "Untitled" and an empty category list.
  const std::pair<Json, std::string> others[] = {
      // An unknown id makes a sheet, also when appending; categories that are no list give none.
      {Json{{"sheetId", "given"}, {"mode", "append"}, {"categories", 3}}, "given"},
      {Json{{"sheetId", ""}, {"categories", Json::array()}}, ""},  // the empty id is an id like any other
  };
  for (const auto& [arguments, expectedID] : others) {
    Json made = import(arguments);
    EXPECT_EQ(made["sheet"], (Json{{"id", expectedID}, {"title", "Untitled"}}));
    EXPECT_EQ(stored(expectedID).data, R"({"categories":[]})");
  }
  // A row with the empty id is looked up like any other: appending keeps what it holds.
  import({{"sheetId", ""}, {"mode", "append"}, { "categories", twoCategories() }});
  import({{"sheetId", ""}, {"mode", "append"}, { "categories", twoCategories() }});
  // Each append of twoCategories adds two categories: 2 + 2 = 4, so the second append kept what
  // the first wrote.
  EXPECT_EQ(storedDocument("")["categories"].size(), 4u);
  // Appending does not change the owner set when the row was created in the loop above.
  EXPECT_EQ(stored("").ownerID, "owner-1");
}

TEST_F(GravellionImportToolTest, StoresPayloadItemsInTheSheetsForm) {
  struct Case {
    Json payload;
    Json expected;  // without "id" (and without link ids)
  };
  // Only a literal true gives checked true. "qty" wins over "quantity", which is stored as "qty".
  // Empty strings are dropped, but a single space is kept. Tags are kept only when every entry is
  // a string, and an empty list is dropped. A link URL is trimmed, an empty title becomes the
  // host, and addedAt is the time passed in. A "links" key, even when empty, means "webLinks" is
  // not used.
  const Case cases[] = {
      {Json::object(), {{"name", ""}, {"checked", false}}},
      {{{"name", "A &lt;B&gt;"}, {"checked", true}, {"id", ""}}, {{"name", "A <B>"}, {"checked", true}}},
      {{{"name", "n"}, {"quantity", 2}}, {{"name", "n"}, {"checked", false}, {"qty", 2}}},
      {{{"name", "n"}, {"qty", "2"}, {"quantity", 5}}, {{"name", "n"}, {"checked", false}, {"qty", "2"}}},
      {{{"name", "n"}, {"price", "12"}, {"checked", "yes"}}, {{"name", "n"}, {"checked", false}, {"price", "12"}}},
      {{{"name", "n"}, {"notes", ""}, {"vendor", "V &amp; Co"}, {"location", " "}},
       {{"name", "n"}, {"checked", false}, {"vendor", "V & Co"}, {"location", " "}}},
      {{{"name", "n"}, {"tags", Json::array()}}, {{"name", "n"}, {"checked", false}}},
      {{{"name", "n"}, {"tags", {"a", 1}}}, {{"name", "n"}, {"checked", false}}},
      {{{"name", "n"}, {"tags", {"a&amp;b", ""}}}, {{"name", "n"}, {"checked", false}, {"tags", {"a&b", ""}}}},
      {Json::parse(R"({"name": "n", "webLinks": [{"url": " http://h.example.com/x ", "title": ""}]})"),
       Json::parse(R"({"name": "n", "checked": false, "webLinks": [
         {"url": "http://h.example.com/x", "title": "h.example.com", "addedAt": "2025-03-04T05:06:07Z"}]})")},
      {Json::parse(R"({"name": "n", "links": [], "webLinks": ["https://ignored.example.com"]})"),
       Json::parse(R"({"name": "n", "checked": false})")},
  };
  for (const auto& c : cases) {
    Json item = GravellionImportTool::storedItem(mcp::readArguments<GravellionImportTool::Item>(c.payload), now);
    // An id given in the payload, even an empty one, is kept as it is. Otherwise a fresh uppercase
    // UUID is made.
    if (!c.payload.contains("id")) {
      EXPECT_TRUE(isUpperUUID(item["id"])) << item;
    } else {
      EXPECT_EQ(item["id"], c.payload["id"]);
    }
    // Generated ids are random, so they are removed before the comparison.
    item.erase("id");
    if (item.contains("webLinks"))
      for (auto& link : item["webLinks"]) link.erase("id");
    EXPECT_EQ(item, c.expected) << c.payload;
  }
  // A category whose items hold anything but objects keeps none of them.
  Json category = GravellionImportTool::storedCategory(
      mcp::readArguments<GravellionImportTool::Category>(Json::parse(R"({"id": "c", "items": [{"name": "a"}, 3]})")),
      now);
  // The missing name becomes "Uncategorized". The stray 3 makes the tool drop the valid {"name":
  // "a"} as well, rather than keep part of the list.
  EXPECT_EQ(category, Json::parse(R"({"id": "c", "name": "Uncategorized", "items": []})"));
}

// Only the first five entries are looked at. Of these, ftp, a plain phrase and the number 7 are
// rejected, leaving "HTTPS:host-less" and b.example.com. f and g sit at positions 6 and 7, so they
// are never reached. The scheme check ignores case, and a URL with no host gets the title "Link".
TEST_F(GravellionImportToolTest, ReferenceLinksKeepTheFirstFiveEntriesThatAreWebAddresses) {
  Json links = GravellionImportTool::webLinks(Json::parse(R"([
        "ftp://files.example.com/a", "not a url", {"url": "HTTPS:host-less"}, {"url": "https://b.example.com", "title": "T &amp; U"},
        7, "https://f.example.com", "https://g.example.com"])"),
                                              now);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]["url"], "HTTPS:host-less");
  EXPECT_EQ(links[0]["title"], "Link");
  EXPECT_EQ(links[1]["title"], "T & U");
  // Links made in one call share the given time but each gets its own id.
  EXPECT_EQ(links[0]["addedAt"], links[1]["addedAt"]);
  EXPECT_NE(links[0]["id"], links[1]["id"]);

  Json seven = Json::array();
  for (int i = 0; i < 7; ++i) seven.push_back("https://example.com/" + std::to_string(i));
  // Seven valid addresses still yield five, because only five entries are examined.
  EXPECT_EQ(GravellionImportTool::webLinks(seven, now).size(), 5u);
  // A title of spaces only is kept as given. Without a title, the host is taken without brackets,
  // user info or port, so "[::1]" gives "::1".
  EXPECT_EQ(GravellionImportTool::webLinks(Json::parse(R"([{"url": "https://u:p@[::1]:8080/x", "title": "   "}])"),
                                           now)[0]["title"],
            "   ");
  EXPECT_EQ(GravellionImportTool::webLinks(Json::parse(R"(["https://u:p@[::1]:8080/x"])"), now)[0]["title"], "::1");
  EXPECT_EQ(GravellionImportTool::webLinks(Json::parse(R"(["https://a.example.com:8443/x"])"), now)[0]["title"],
            "a.example.com");
  // Input that is not an array gives no links.
  EXPECT_TRUE(GravellionImportTool::webLinks(Json::object(), now).empty());
}

// Seeds "s" with remote id 55, a sync time, a creation time 100 s back and an extra top-level key.
// The clock then moves 5 s on, so the creation time reads now - 105 s.
class ExistingSheetImportTest : public GravellionImportToolTest {
 protected:
  void SetUp() override {
    GravellionSheetRow row =
        sheetRow("s", R"({"other": {"k": 1}, "categories": [{"id": "old", "name": "Old", "items": [{"id": "o1"}]}]})");
    row.remoteID = 55;
    row.syncedAt = now;
    row.createdAt = now - seconds(100);
    queries.upsert(row);
    clearNotifications();
    now += seconds(5);
  }
};

// Replace keeps the remote id, owner, creation time, title and unrelated keys, and only the
// categories and the update time change.
TEST_F(ExistingSheetImportTest, ReplaceKeepsTheRowsIdentityAndOtherKeys) {
  Json result = import({{"sheetId", "s"}, {"categories", twoCategories()}});
  EXPECT_EQ(result,
            (Json{{"sheet", {{"id", "s"}, {"title", "Sheet s"}}}, {"categoriesImported", 2}, {"itemsImported", 3}}));
  GravellionSheetRow row = stored("s");
  EXPECT_EQ(row.remoteID, 55);
  EXPECT_EQ(row.ownerID, "owner-1");
  EXPECT_EQ(row.createdAt, now - seconds(105));
  EXPECT_EQ(row.updatedAt, now);
  EXPECT_EQ(row.title, "Sheet s");
  Json document = storedDocument("s");
  EXPECT_EQ(document["other"], Json::parse(R"({"k": 1})"));
  EXPECT_EQ(document["categories"].size(), 2u);
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-1")});

  import({{"sheetId", "s"}, {"title", "New &amp; title"}, { "categories", Json::array() }});
  // A given title is entity-decoded and replaces the stored one, and an empty array empties the
  // categories.
  EXPECT_EQ(stored("s").title, "New & title");
  EXPECT_EQ(storedDocument("s")["categories"], Json::array());
}

// Each append adds the payload's category after the existing ones without merging by id: 1 + 1 + 1
// = 3. The original "old" keeps its single item.
TEST_F(ExistingSheetImportTest, AppendAddsCategoriesAfterTheExistingWithoutMatching) {
  Json payload = Json::parse(R"([{"id": "old", "name": "Old", "items": [{"id": "n1", "name": "x"}]}])");
  import({{"sheetId", "s"}, {"mode", "append"}, { "categories", payload }});
  import({{"sheetId", "s"}, {"mode", "append"}, { "categories", payload }});
  Json document = storedDocument("s");
  ASSERT_EQ(document["categories"].size(), 3u);
  EXPECT_EQ(document["categories"][0]["items"], Json::parse(R"([{"id": "o1"}])"));
  EXPECT_EQ(document["categories"][1], document["categories"][2]);
  // Mode matching is case-sensitive, so "Append" replaces and leaves the one imported category.
  EXPECT_EQ(import({{"sheetId", "s"}, {"mode", "Append"}, {"categories", payload}})["categoriesImported"], 1);
  EXPECT_EQ(storedDocument("s")["categories"].size(), 1u);  // any other mode replaces
}

// "odd" stores its categories as an object, not an array.
TEST_F(ExistingSheetImportTest, RefusesToLoseWhatItCannotReadAndWritesNothing) {
  queries.upsert(sheetRow("stub", "{}"));
  queries.upsert(sheetRow("odd", R"({"categories": {"x": 1}})"));
  clearNotifications();
  GravellionSheetRow before = stored("s");
  const std::string replaceText =
      "categories must be an array of category objects to replace sheet s; pass an empty array to empty it";
  struct Case {
    Json arguments;
    long long code;
    std::string message;
  };
  // Replacing an existing sheet refuses categories that are not an array of objects, including
  // null, with 400. Appending to the stub or to "odd" refuses with 409, because their current
  // contents cannot be kept.
  const Case cases[] = {
      {{{"sheetId", "s"}, {"categories", {{{"name", "a"}}, 3}}}, 400, replaceText},
      {{{"sheetId", "s"}, {"categories", "Camera"}}, 400, replaceText},
      {{{"sheetId", "s"}, {"mode", "replace"}, {"title", "T"}, {"categories", nullptr}}, 400, replaceText},
      {{{"sheetId", "stub"}, {"mode", "append"}, {"categories", twoCategories()}},
       409,
       "sheet stub is only listed on this computer: its contents are not here, so an edit would replace the web "
       "copy with a near-empty sheet. Edit it on the web, or replace it whole with gravellion_import_sheet."},
      {{{"sheetId", "odd"}, {"mode", "append"}, {"categories", twoCategories()}},
       409,
       "sheet odd cannot be edited here: its stored \"categories\" is not an array of objects, and an edit would "
       "rewrite it as empty."},
  };
  for (const auto& c : cases) {
    Failure failure = importFailing(c.arguments);
    EXPECT_EQ(failure.domain, kErrorDomain);
    EXPECT_EQ(failure.code, c.code) << c.arguments;
    EXPECT_EQ(failure.message, c.message);
  }
  // The snapshot comparison and the empty notification list show that no refusal wrote anything.
  EXPECT_EQ(stored("s"), before);
  EXPECT_TRUE(notifications().empty());

  // Replacing a stub or an unreadable list whole is the person's own decision.
  import({{"sheetId", "stub"}, { "categories", twoCategories() }});
  import({{"sheetId", "odd"}, { "categories", twoCategories() }});
  // A plain replace is allowed on both rows and overwrites them whole.
  EXPECT_EQ(storedDocument("stub")["categories"].size(), 2u);
  EXPECT_EQ(storedDocument("odd")["categories"].size(), 2u);
}

// An append records nothing, and neither does a list without items. The replace with a request is
// the only one of these three that is recorded.
TEST_F(ExistingSheetImportTest, RecordsNewAndReplacedListsInTheArchive) {
  import({{"sheetId", "s"}, {"mode", "append"}, { "categories", twoCategories() }});     // appending: nothing
  import({{"title", "Empty"}, { "categories", Json::parse(R"([{"name": "none"}])") }});  // no items: nothing
  import({{"sheetId", "s"}, {"request", "a &amp; b"}, { "categories", twoCategories() }});
  std::vector<Json> records = lists.waitFor(1);
  ASSERT_EQ(records.size(), 1u);
  // A sheet with a remote id is recorded under that id as a string.
  EXPECT_EQ(records[0]["sheetId"], "55");  // the server id of a known sheet
  EXPECT_EQ(records[0]["prompt"], "a & b");
  EXPECT_EQ(records[0]["name"], "Sheet s");
  EXPECT_EQ(records[0]["categories"], storedDocument("s")["categories"]);

  // A new sheet has no remote id, so its local id is recorded. Without a request, the title is
  // used as the prompt.
  Json made = import({{"sheetId", "fresh"}, {"title", "Fresh"}, {"categories", twoCategories()}});
  records = lists.waitFor(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["sheetId"], "fresh");
  EXPECT_EQ(records[1]["prompt"], "Fresh");  // no request: the title
}

// The archive task runs on after the call has answered and its trim has run: once the list has
// gone to the archive, the task hands a large list's pages back itself.
TEST_F(ExistingSheetImportTest, TheArchiveTaskTellsTheStoredListsSizeOnceTheListWasArchived) {
  // releaseMemory records each byte pair it receives along with the number of lists archived so
  // far, so the test can check that archiving came first.
  std::mutex mutex;
  std::condition_variable released;
  std::multiset<std::string> archived;
  std::vector<std::pair<std::size_t, std::size_t>> releases;
  std::vector<std::size_t> archivedBeforeEachRelease;
  auto recordList = [&](const Json& record) {
    std::lock_guard lock(mutex);
    archived.insert(record["sheetId"].get<std::string>());
  };
  auto releaseMemory = [&](std::size_t requestBytes, std::size_t replyBytes) {
    std::lock_guard lock(mutex);
    releases.emplace_back(requestBytes, replyBytes);
    archivedBeforeEachRelease.push_back(archived.size());
    released.notify_all();
  };
  auto importWith = [&](const Json& arguments) {
    GravellionImportTool(queries, recordList, releaseMemory)
        .run(mcp::readArguments<GravellionImportTool::Arguments>(arguments), mcp::Identity{"owner-1", std::nullopt});
  };

  // An append is not archived and so triggers no release.
  importWith({{"sheetId", "s"}, {"mode", "append"}, {"categories", twoCategories()}});  // nothing archived
  importWith({{"sheetId", "fresh"}, {"categories", twoCategories()}});
  {
    std::unique_lock lock(mutex);
    // Waiting here keeps the two releases in a fixed order.
    ASSERT_TRUE(released.wait_for(lock, quorlin::testing::kPatience, [&] { return releases.size() == 1; }));
  }
  importWith({{"sheetId", "s"}, {"categories", twoCategories()}});
  std::unique_lock lock(mutex);
  ASSERT_TRUE(released.wait_for(lock, quorlin::testing::kPatience, [&] { return releases.size() == 2; }));
  // The request bytes equal the size of that sheet's stored data, and the reply bytes are zero.
  EXPECT_EQ(releases, (std::vector<std::pair<std::size_t, std::size_t>>{{stored("fresh").data.size(), 0},
                                                                        {stored("s").data.size(), 0}}));
  // The counts 1 and 2 show that each release came after its own list was archived.
  EXPECT_EQ(archivedBeforeEachRelease, (std::vector<std::size_t>{1, 2}));
}

// Built without a record function, the tool still imports and reports its counts.
TEST_F(ExistingSheetImportTest, WithoutARecordFunctionNothingIsRecorded) {
  Json result = GravellionImportTool(queries).run(
      mcp::readArguments<GravellionImportTool::Arguments>({{"categories", twoCategories()}}),
      mcp::Identity{"owner-1", std::nullopt});
  EXPECT_EQ(result["itemsImported"], 3);
}

}  // namespace
}  // namespace quorlin::gravellion::testing
