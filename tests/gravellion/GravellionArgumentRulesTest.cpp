/*
 * Drives every gravellion tool through a tool registry holding the tool module and a permissive
 * call helper, over a seeded sheet store, to pin how each argument is read. One table covers three
 * classes of argument: those read leniently, whose calls succeed; refusals raised by the tools
 * themselves, which carry internalError; and members held strictly by the schema, which are
 * refused with invalidParams before any write or send. Both web clients share one recorder behind
 * a mutex, because imports with items also post an archive record from a background task. `holds`
 * compares partially, so a row names only the members it cares about.
 */
#include <gtest/gtest.h>

#include "GravellionWebTestSupport.h"
#include "QuorlinAgent/gravellion/GravellionAIListClient.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "SheetStoreFixture.h"
#include "mcp/PermissiveToolCall.h"
#include "support/Eventually.h"
#include "support/TestDatabase.h"

namespace quorlin::gravellion::testing {
namespace {

using gravellion_test::RecordingSend;

// The code for schema refusals of strictly held members.
constexpr long long kStrict = mcp::JSONRPCErrorCode::invalidParams;
// The code the tools' own refusals arrive with through the call helper.
constexpr long long kRefused = mcp::JSONRPCErrorCode::internalError;

// Every member of `expected` is in `actual` with that value; objects are compared member by
// member and arrays element by element the same way; a null expected member must be absent.
bool holds(const Json& actual, const Json& expected) {
  if (expected.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [key, value] : expected.items()) {
      auto found = actual.find(key);
      // For a null expected member the key must be missing. Otherwise the key must be present and
      // hold recursively. For example, {"notes": null} under "item" passes only because a numeric
      // notes value was dropped.
      if (value.is_null() ? found != actual.end() : found == actual.end() || !holds(*found, value)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    // Arrays must match in length, unlike objects, where extra actual members are allowed.
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (!holds(actual[i], expected[i])) return false;
    return true;
  }
  // Scalars must be equal, so 2 and "2" differ.
  return actual == expected;
}

class GravellionArgumentRulesTest : public SheetStoreFixture {
 protected:
  // Seeds sheet-1 with one category and one unchecked item, which the list, add and delete rows
  // use.
  GravellionArgumentRulesTest() {
    queries.upsert(sheetRow("sheet-1", R"({"categories": [{"id": "cat-1", "name": "Camera",
        "items": [{"id": "item-1", "name": "Lens", "checked": false}]}]})"));
    auto registry = std::make_shared<mcp::ToolRegistry>();
    auto bearer = [] { return std::optional<std::string>("tok"); };
    // Both clients get a send from heldSend, so every web request, from either client or from a
    // background task, lands in one recorder in one order.
    registry->registerModule(std::make_shared<GravellionToolModule>(
        queries, std::make_shared<GravellionAttachmentClient>("https://gravellion.test", bearer, heldSend()),
        std::make_shared<GravellionAIListClient>("https://gravellion.test", bearer, heldSend())));
    call = quorlin::testing::permissiveToolResult(registry, "owner-1");
  }

  // An import with items records itself in the archive from a background task, which may still run
  // while the next call runs or after the test has ended: the recorder lives as long as the last
  // send that uses it, and the test reads it under the lock the sends take.
  quorlin::platform::SendFunction heldSend() {
    // Capturing the shared pointers by copy keeps the recorder and the mutex alive for as long as
    // any copy of this send exists.
    return [held = sendHeld, lock = sendLock](const quorlin::platform::HttpRequest& request) {
      std::lock_guard guard(*lock);
      return held->function()(request);
    };
  }
  // Takes the sends' lock, so the count cannot be read while a background record is being
  // appended.
  std::size_t sentCount() {
    std::lock_guard guard(*sendLock);
    return send.requests.size();
  }
  Json sentBody(std::size_t index) {
    std::lock_guard guard(*sendLock);
    return send.body(index);
  }
  // Waits for the archive record an import of `outcome` sends, if it sends one.
  void awaitArchiveRecord(const Json& outcome, std::size_t sentBefore) {
    // An outcome without itemsImported counts as zero and sends no archive record, so there is
    // nothing to wait for.
    if (outcome.value("itemsImported", 0) <= 0) return;
    // Polls until a request beyond `sentBefore` appears or kPatience runs out.
    EXPECT_TRUE(quorlin::testing::eventually([&] { return sentCount() > sentBefore; }, quorlin::testing::kPatience));
  }

  std::shared_ptr<std::mutex> sendLock = std::make_shared<std::mutex>();
  std::shared_ptr<RecordingSend> sendHeld = std::make_shared<RecordingSend>();
  // A reference into the shared recorder; it must be declared after `sendHeld`, which it reads
  // during construction.
  RecordingSend& send = *sendHeld;
  quorlin::testing::ToolCallWithResult call;
};

// One row per rule: what the tool reads leniently succeeds with its own result (and, for the web
// tools, sends what it promises); its own refusals keep their texts; what is held strictly is
// refused with -32602 naming the member, before anything is stored or sent.
TEST_F(GravellionArgumentRulesTest, EachArgumentIsReadByItsToolsRule) {
  // Twenty-one entries, one past the limit of 20 that both the refs and the sources rules enforce.
  Json sources21 = Json::array();
  Json refs21 = Json::array();
  for (int i = 0; i < 21; ++i) {
    sources21.push_back({{"ref", "r" + std::to_string(i)}, {"itemId", "i"}});
    refs21.push_back("r" + std::to_string(i));
  }
  const std::string holdsOne = "category holds 1 item(s) — pass deleteItems: true to remove them along with it";
  struct Row {
    const char* tool;
    Json arguments;
    long long code = 0;     // 0: the call succeeds
    std::string message;    // the refusal's text
    Json result = nullptr;  // what the result holds (see `holds`)
    Json sent = nullptr;    // the web request's body, exactly
  };
  // Among the lenient rows, non-text kinds entries and blank ones are dropped. An includeShared of
  // 1 is sent as false, and includeCommunity is always added. A pages list loses duplicates in
  // order and is cut to eight, so 2,2,9,1,3,4,5,6,7,8 becomes 2,9,1,3,4,5,6,7, and string pages
  // are dropped. Numeric itemIds become strings and a null newItem is dropped. A deleteItems of
  // "yes" is not taken as true, which is why that delete is refused.
  const Row rows[] = {
      // Lenient members, as the tools promise.
      {"gravellion_list_items",
       {{"sheetId", "sheet-1"}, {"categoryId", 5}},
       0,
       "",
       {{"items", {{{"id", "item-1"}, {"categoryId", "cat-1"}}}}}},
      {"gravellion_create_sheet", {{"title", 5}, {"sheetId", 7}}, 0, "", {{"sheet", {{"title", "Untitled"}}}}},
      {"gravellion_add_item",
       {{"sheetId", "sheet-1"},
        {"name", "Filter"},
        {"qty", "2"},
        {"notes", 5},
        {"categoryId", 9},
        {"links", {"https://a.example/x", {{"title", "no address"}}}}},
       0,
       "",
       {{"item",
         {{"name", "Filter"}, {"qty", "2"}, {"notes", nullptr}, {"webLinks", {{{"url", "https://a.example/x"}}}}}}}},
      {"gravellion_delete_category",
       {{"sheetId", "sheet-1"}, {"categoryName", "Uncategorized"}, {"deleteItems", "yes"}},
       kRefused,
       holdsOne},
      {"gravellion_import_sheet",
       {{"title", "Kit"},
        {"mode", "merge"},
        {"categories",
         {{{"items", {{{"name", "Body"}, {"price", "12.50"}, {"tags", {"a", 3}}}, {{"qty", 2}}}}},
          {{"name", "Grip"}, {"items", {3}}}}}},
       0,
       "",
       {{"categoriesImported", 2}, {"itemsImported", 2}, {"sheet", {{"title", "Kit"}}}}},
      {"gravellion_import_sheet", {{"categories", Json::array()}}, 0, "", {{"categoriesImported", 0}}},
      {"gravellion_import_sheet", {{"categories", "Camera"}}, 0, "", {{"categoriesImported", 0}}},
      {"gravellion_find_attachments",
       {{"query", "lut"}, {"limit", 100}, {"kinds", {"shared", " ", 3, "elsewhere"}}, {"includeShared", 1}},
       0,
       "",
       nullptr,
       {{"query", "lut"},
        {"limit", 100},
        {"kinds", {"shared", "elsewhere"}},
        {"includeShared", false},
        {"includeCommunity", false}}},
      {"gravellion_find_attachments",
       {{"query", "lut"}, {"limit", "ten"}, {"kinds", "own"}},
       0,
       "",
       nullptr,
       {{"query", "lut"}, {"includeShared", false}, {"includeCommunity", false}}},
      {"gravellion_read_attachment",
       {{"ref", "r"}, {"mode", "summary"}, {"pages", {2, 2, 9, 1, 3, 4, 5, 6, 7, 8}}},
       0,
       "",
       nullptr,
       {{"ref", "r"}, {"mode", "summary"}, {"pages", {2, 9, 1, 3, 4, 5, 6, 7}}}},
      {"gravellion_read_attachment",
       {{"ref", "r"}, {"mode", "pages"}, {"pages", {"1", "2"}}},
       0,
       "",
       nullptr,
       {{"ref", "r"}, {"mode", "pages"}}},
      {"gravellion_search_attachment_text",
       {{"query", "q"}, {"refs", nullptr}, {"limit", 50}},
       0,
       "",
       nullptr,
       {{"query", "q"}, {"limit", 50}, {"includeShared", false}, {"includeCommunity", false}}},
      {"gravellion_attach_existing",
       {{"sheetId", 42},
        {"sources", {{{"ref", "r"}, {"itemId", 7}}, {{"ref", "s"}, {"newItem", nullptr}, {"itemId", "8"}}}}},
       0,
       "",
       nullptr,
       {{"sheetId", 42}, {"sources", {{{"ref", "r"}, {"itemId", "7"}}, {{"ref", "s"}, {"itemId", "8"}}}}}},
      {"gravellion_search_ai_lists",
       {{"query", nullptr}, {"limit", 25}},
       0,
       "",
       nullptr,
       {{"query", ""}, {"limit", 10}}},
      {"gravellion_get_ai_list", {{"id", " 42 "}, {"maxItems", 500}}, 0, "", nullptr, {{"id", 42}, {"maxItems", 150}}},

      // The tools' own refusals.
      {"gravellion_rename_category", {{"sheetId", "sheet-1"}, {"newName", 5}}, kRefused, "newName is required"},
      {"gravellion_rename_category", {{"sheetId", "sheet-1"}}, kRefused, "newName is required"},
      {"gravellion_find_attachments", Json::object(), kRefused, "query is required."},
      {"gravellion_find_attachments", {{"query", 3}}, kRefused, "query is required."},
      {"gravellion_read_attachment", {{"mode", "outline"}}, kRefused, "ref is required."},
      {"gravellion_read_attachment", {{"ref", "r"}, {"mode", " "}}, kRefused, "mode is required."},
      {"gravellion_search_attachment_text", Json::object(), kRefused, "query is required."},
      {"gravellion_search_attachment_text",
       {{"query", "q"}, {"refs", "r1"}},
       kRefused,
       "refs must be refs exactly as gravellion_find_attachments gave them."},
      {"gravellion_search_attachment_text",
       {{"query", "q"}, {"refs", {"r1", 2}}},
       kRefused,
       "refs must be refs exactly as gravellion_find_attachments gave them."},
      {"gravellion_search_attachment_text",
       {{"query", "q"}, {"refs", refs21}},
       kRefused,
       "Give at most 20 refs in one search."},
      {"gravellion_attach_existing", Json::object(), kRefused, "sheetId is required."},
      {"gravellion_attach_existing", {{"sheetId", true}}, kRefused, "sheetId is required."},
      {"gravellion_attach_existing", {{"sheetId", "42"}}, kRefused, "Name at least one source to attach."},
      {"gravellion_attach_existing",
       {{"sheetId", "42"}, {"sources", Json::array()}},
       kRefused,
       "Name at least one source to attach."},
      {"gravellion_attach_existing",
       {{"sheetId", "42"}, {"sources", sources21}},
       kRefused,
       "Attach at most 20 files in one call."},
      {"gravellion_attach_existing",
       {{"sheetId", "42"}, {"sources", {5}}},
       kRefused,
       "Source 1 needs the ref gravellion_find_attachments gave."},
      {"gravellion_attach_existing",
       {{"sheetId", "42"}, {"sources", {{{"ref", "r"}, {"itemId", "i"}}, {{"ref", "r"}, {"newItem", "x"}}}}},
       kRefused,
       "Source 2: newItem needs a category and a name."},
      {"gravellion_attach_existing",
       {{"sheetId", "42"}, {"sources", {{{"ref", "r"}, {"newItem", nullptr}}}}},
       kRefused,
       "Source 1 needs an itemId or a newItem."},
      {"gravellion_search_ai_lists", {{"query", 5}}, kRefused, "query must be text."},
      {"gravellion_get_ai_list", Json::object(), kRefused, "id is required: the id gravellion_search_ai_lists gave."},
      {"gravellion_get_ai_list", {{"id", 4.2}}, kRefused, "id is required: the id gravellion_search_ai_lists gave."},

      // Held strictly: another type would be "not found", an empty list, or dropped on success.
      {"gravellion_get_sheet", Json::object(), kStrict, "sheetId: required"},
      {"gravellion_get_sheet", {{"sheetId", 7}}, kStrict, "sheetId: expected string, got integer"},
      {"gravellion_get_sheet", "sheet-1", kStrict, "arguments: expected object, got string"},
      {"gravellion_list_categories", {{"sheetId", nullptr}}, kStrict, "sheetId: expected string, got null"},
      {"gravellion_add_item", {{"sheetId", "sheet-1"}}, kStrict, "name: required"},
      {"gravellion_add_item", {{"sheetId", "sheet-1"}, {"name", 123}}, kStrict, "name: expected string, got integer"},
      {"gravellion_update_item",
       {{"sheetId", "sheet-1"}, {"itemId", "item-1"}, {"patch", "checked"}},
       kStrict,
       "patch: expected object, got string"},
      {"gravellion_delete_item",
       {{"sheetId", "sheet-1"}, {"itemId", 5}},
       kStrict,
       "itemId: expected string, got integer"},
      {"gravellion_toggle_check",
       {{"sheetId", {"sheet-1"}}, {"itemId", "item-1"}},
       kStrict,
       "sheetId: expected string, got array"},
      {"gravellion_delete_category", {{"sheetId", false}}, kStrict, "sheetId: expected string, got boolean"},
      {"gravellion_rename_category",
       {{"sheetId", 1}, {"newName", "x"}},
       kStrict,
       "sheetId: expected string, got integer"},
      {"gravellion_import_sheet", {{"title", "Kit"}}, kStrict, "categories: required"},
      {"gravellion_import_sheet", Json::array(), kStrict, "arguments: expected object, got array"},
      {"gravellion_search_ai_lists", Json::object(), kStrict, "query: required"},
  };
  // Each row starts from the store as the previous rows left it, so row order matters where rows
  // edit sheet-1.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + row.arguments.dump());
    // A snapshot of every stored row, compared after strict refusals to prove nothing was written.
    const std::string before = quorlin::testing::everyRow(store.dbWriter());
    const std::size_t requests = sentCount();
    auto outcome = call(row.tool, row.arguments);
    if (row.code == 0) {
      // The message is only streamed when the assertion fails, which is exactly when a refusal
      // exists to dereference.
      ASSERT_FALSE(outcome.refusal) << outcome.refusal->message;
      if (!row.result.is_null()) {
        EXPECT_TRUE(holds(outcome.result, row.result)) << outcome.result.dump();
      }
      if (!row.sent.is_null()) {
        // A row that names a body expects exactly one request, and that request's body must equal
        // the row's body whole, not just hold it.
        ASSERT_EQ(sentCount(), requests + 1);
        EXPECT_EQ(sentBody(requests), row.sent);
      }
      // Waiting here keeps an import's late archive record from being counted as the next row's
      // request.
      awaitArchiveRecord(outcome.result, requests);
      continue;
    }
    ASSERT_TRUE(outcome.refusal);
    EXPECT_EQ(outcome.refusal->code, row.code);
    EXPECT_EQ(outcome.refusal->message, row.message);
    // No refusal of any class sends anything.
    EXPECT_EQ(sentCount(), requests);
    // The delete refused for its items is the one refusal that writes: the edit's write-back.
    if (row.code == kStrict) {
      EXPECT_EQ(quorlin::testing::everyRow(store.dbWriter()), before);
    }
  }
}

// The odd parts of an import are dropped or kept as the tool promises, never losing the list.
TEST_F(GravellionArgumentRulesTest, AnImportKeepsTheListAroundItsOddParts) {
  // The import has an unnamed category and an item without a name, a price given as text, tags
  // with a non-text entry, and a non-object item.
  auto outcome = call("gravellion_import_sheet",
                      Json{{"sheetId", "kit"},
                           {"categories",
                            {{{"items", {{{"name", "Body"}, {"price", "12.50"}, {"tags", {"a", 3}}}, {{"qty", 2}}}}},
                             {{"name", "Grip"}, {"items", {{{"name", "Arm"}}, 3}}}}}});
  ASSERT_FALSE(outcome.refusal) << outcome.refusal->message;
  // The fixture has sent nothing before this call, so any request counts as the archive record.
  awaitArchiveRecord(outcome.result, 0);
  Json document = storedDocument("kit");
  // Unlike the archive form, the stored sheet names the unnamed category "Uncategorized", keeps
  // the unnamed item with name "" and the price text, drops the mixed tags entirely, and marks
  // items unchecked.
  EXPECT_TRUE(holds(document, Json{{"categories",
                                    {{{"name", "Uncategorized"},
                                      {"items",
                                       {{{"name", "Body"}, {"price", "12.50"}, {"tags", nullptr}, {"checked", false}},
                                        {{"name", ""}, {"qty", 2}}}}},
                                     {{"name", "Grip"}, {"items", Json::array()}}}}}))
      << document.dump();
}

}  // namespace
}  // namespace quorlin::gravellion::testing
