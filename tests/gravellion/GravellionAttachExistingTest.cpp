/*
 * Tests GravellionAttachExisting, which copies existing Gravellion files onto items of a sheet
 * through the attachment client. A run checks its arguments in a fixed order before touching the
 * store or the network. It then resolves the sheet id to a local row or a server id and requires a
 * local row to be uploaded and unedited since. After posting the sources, it replaces the local
 * document with the one the server returns. When that replacement cannot happen, it adds kNote
 * instead of failing, and client failures end the call unchanged.
 */
#include <gtest/gtest.h>

#include "GravellionWebTestSupport.h"
#include "QuorlinAgent/gravellion/GravellionAttachExisting.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "SheetStoreFixture.h"

using namespace quorlin::gravellion;
using namespace std::chrono_literals;
using gravellion_test::RecordingSend;
using quorlin::platform::Json;

namespace {

// Refusal for a sheet with no server id: a local row never uploaded, or an id that is neither a
// local row nor a positive integer.
const char* kNotSynced = "This sheet has not synced to Gravellion yet. Try again in a minute.";
// Refusal for a row that has a server id but no recorded upload, or edits after its last upload.
const char* kUnsynced = "This sheet has changes that have not synced yet. Try again in a minute.";
const char* kNote =
    "The files were copied on Gravellion, but this Mac's copy of the sheet could not be refreshed, so it does not show "
    "them. Make further changes to this sheet on the web: an edit made here would upload the older copy over them.";
// A local-style sheet id, used so that lookups by local id and by server id can be told apart.
const char* kUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class GravellionAttachExistingTest : public quorlin::gravellion::testing::SheetStoreFixture {
 protected:
  // Each run builds a fresh client over the fixture's recorder, and the arguments go through
  // readArguments first, as they would from a tool call.
  Json run(const Json& arguments) {
    auto client = std::make_shared<GravellionAttachmentClient>(
        "https://gravellion.test", [] { return std::optional<std::string>("tok"); }, send.function());
    return GravellionAttachExisting(queries, client)
        .run(quorlin::mcp::readArguments<GravellionAttachExisting::Arguments>(arguments));
  }
  // The error text of a failing run; the test fails when it succeeds.
  std::string failure(const Json& arguments) {
    try {
      run(arguments);
    } catch (const quorlin::platform::Error& e) {
      // Every refusal shares the module's error domain and code 400.
      EXPECT_EQ(e.domain(), kErrorDomain);
      EXPECT_EQ(e.code(), 400);
      return e.what();
    }
    ADD_FAILURE() << "no failure for " << arguments;
    return {};
  }
  // A clean row: uploaded as sheet `remoteID`, not edited since.
  void putSyncedRow(const std::string& id, std::optional<std::int64_t> remoteID) {
    auto row = sheetRow(id, R"({"categories":[{"id":"C","items":[],"name":"Old"}]})");
    row.remoteID = remoteID;
    // Matching syncedAt to updatedAt is what marks the row clean; the tests below break that match
    // to make it unclean.
    row.syncedAt = row.updatedAt;
    queries.upsert(row);
  }

  RecordingSend send;
  const Json oneSource = Json::array({{{"ref", "r1"}, {"itemId", "I1"}}});
};

// The checks run in order: sheetId, then whether sources is a non-empty array of at most 20, then
// each source's ref, then its itemId or newItem, then the newItem's category and name. A blank or
// fractional sheetId is refused, and a sources value that is null, an object or missing reads as
// naming none.
TEST_F(GravellionAttachExistingTest, ArgumentErrorsInTheOrderOfTheChecks) {
  Json twentyOne = Json::array();
  for (int i = 0; i < 21; ++i) twentyOne.push_back({{"ref", "r"}, {"itemId", "i"}});
  struct Case {
    Json arguments;
    std::string text;
  };
  const Case cases[] = {
      {{{"sources", 5}}, "sheetId is required."},
      {{{"sheetId", " "}, {"sources", oneSource}}, "sheetId is required."},
      {{{"sheetId", 4.5}, {"sources", oneSource}}, "sheetId is required."},
      {{{"sheetId", "42"}}, "Name at least one source to attach."},
      {{{"sheetId", "42"}, {"sources", nullptr}}, "Name at least one source to attach."},
      {{{"sheetId", "42"}, {"sources", Json::object()}}, "Name at least one source to attach."},
      {{{"sheetId", "42"}, {"sources", Json::array()}}, "Name at least one source to attach."},
      {{{"sheetId", "42"}, {"sources", twentyOne}}, "Attach at most 20 files in one call."},
      {{{"sheetId", "42"}, {"sources", {5}}}, "Source 1 needs the ref gravellion_find_attachments gave."},
      {{{"sheetId", "42"}, {"sources", {{{"ref", " "}, {"itemId", "i"}}}}},
       "Source 1 needs the ref gravellion_find_attachments gave."},
      {{{"sheetId", "42"}, {"sources", {{{"ref", "r"}, {"newItem", nullptr}}}}},
       "Source 1 needs an itemId or a newItem."},
      {{{"sheetId", "42"}, {"sources", {{{"ref", "r"}, {"itemId", "i"}}, {{"ref", "r"}, {"newItem", "Camera"}}}}},
       "Source 2: newItem needs a category and a name."},
      {{{"sheetId", "42"}, {"sources", {{{"ref", "r"}, {"newItem", {{"category", "C"}, {"name", " "}}}}}}},
       "Source 1: newItem needs a category and a name."},
      // Sources are checked before the sheet is looked at.
      {{{"sheetId", "abc"}, {"sources", Json::array()}}, "Name at least one source to attach."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.arguments), c.text) << c.arguments;
  // No argument error sends a request.
  EXPECT_TRUE(send.requests.empty());
}

TEST_F(GravellionAttachExistingTest, SourcesAreNormalised) {
  send.answer(200, R"({"attached":1})");
  // The ref is only trimmed, so "&amp;" stays in it, while the name and newItem texts are trimmed
  // with "&amp;" decoded. A numeric itemId is sent as "7", and a blank subcategory and the unknown
  // members are dropped. A source that gives both itemId and newItem keeps both.
  Json source = {{"ref", " r&amp;1 "},
                 {"name", " LUT &amp; notes.pdf "},
                 {"itemId", 7},
                 {"newItem", {{"category", " Grip &amp; Rig "}, {"name", "Slider"}, {"subcategory", " "}, {"x", 1}}},
                 {"other", true}};
  run(Json{
      {"sheetId", 42},
      {"sources", {source, {{"ref", "r2"}, {"newItem", {{"category", "C"}, {"name", "N"}, {"subcategory", "S"}}}}}}});
  EXPECT_EQ(send.requests[0].url, "https://gravellion.test/api/agent/attachments/attach");
  EXPECT_EQ(send.body(0), Json::parse(R"({"sheetId":42,"sources":[
      {"ref":"r&amp;1","name":"LUT & notes.pdf","itemId":"7","newItem":{"category":"Grip & Rig","name":"Slider"}},
      {"ref":"r2","newItem":{"category":"C","name":"N","subcategory":"S"}}]})"));
}

TEST_F(GravellionAttachExistingTest, ServerIDWithoutALocalRow) {
  send.answer(200, R"({"sheetId":42,"sheet":{"id":42,"title":"T","data":{"categories":[]}}})");
  // With no local row, " 42 " is taken as server id 42. The reply is returned with the sheet's
  // data removed, and no note is added because there is no local copy to refresh.
  Json result = run(Json{{"sheetId", " 42 "}, {"sources", oneSource}});
  EXPECT_EQ(send.body(0)["sheetId"], 42);
  // Nothing local to refresh: the reply stands, without the document and without a note.
  EXPECT_EQ(result, Json::parse(R"({"sheetId":42,"sheet":{"id":42,"title":"T"}})"));

  // Ids that are not positive whole numbers and match no local row are refused before sending, so
  // the count stays at the first request.
  for (const char* id : {"-3", "0", "abc", "12a"}) {
    EXPECT_EQ(failure(Json{{"sheetId", id}, {"sources", oneSource}}), kNotSynced) << id;
  }
  EXPECT_EQ(send.requests.size(), 1u);
}

TEST_F(GravellionAttachExistingTest, LocalRowMustBeOnTheServerAndClean) {
  auto row = sheetRow(kUUID);
  queries.upsert(row);  // never uploaded, no server id
  EXPECT_EQ(failure(Json{{"sheetId", kUUID}, {"sources", oneSource}}), kNotSynced);

  // A server id alone is not enough: a null syncedAt reads as never uploaded.
  row.remoteID = 17;  // a server id, but no upload recorded
  queries.upsert(row);
  EXPECT_EQ(failure(Json{{"sheetId", kUUID}, {"sources", oneSource}}), kUnsynced);

  row.syncedAt = row.updatedAt - 1s;  // edited after the last upload
  queries.upsert(row);
  EXPECT_EQ(failure(Json{{"sheetId", kUUID}, {"sources", oneSource}}), kUnsynced);

  // A blocked push plays no part: the web copy is what gets the files.
  row.syncedAt = row.updatedAt;
  // pushBlockedAt is set and the call still succeeds.
  row.pushBlockedAt = row.updatedAt;
  queries.upsert(row);
  send.answer(200, R"({"sheet":{"id":17,"data":{"categories":[]}}})");
  Json result = run(Json{{"sheetId", kUUID}, {"sources", oneSource}});
  EXPECT_EQ(send.body(0)["sheetId"], 17);
  // The post uses the server id, but the result reports the sheet by the id it was asked with.
  EXPECT_EQ(result["sheetId"], kUUID);
}

TEST_F(GravellionAttachExistingTest, CleanRowTakesTheReturnedSheetOver) {
  putSyncedRow(kUUID, 17);
  clearNotifications();
  // Advancing the clock shows that the refresh stamps the row with the time of the refresh.
  now += 10s;
  const char* document =
      R"({"categories":[{"id":"C","name":"Camera","items":[{"id":"I1","attachments":[{"ref":"r1"}]}]}]})";
  // The sheet's data arrives as a JSON string here, and the stored document must equal its parsed
  // form.
  send.answer(200, Json{{"sheetId", 17}, {"copied", 1}, {"sheet", {{"id", 17}, {"data", document}}}}.dump());

  // Found by its server id as well as by its local id.
  Json result = run(Json{{"sheetId", "17"}, {"sources", oneSource}});
  EXPECT_EQ(result, (Json{{"sheetId", kUUID}, {"copied", 1}, {"sheet", {{"id", 17}}}}));
  auto row = stored(kUUID);
  EXPECT_EQ(storedDocument(kUUID), Json::parse(document));
  // Setting updatedAt and syncedAt to the same moment keeps the refreshed row clean, and the
  // refresh raises one change notification for the owner.
  EXPECT_EQ(row.updatedAt, now);
  EXPECT_EQ(row.syncedAt, now);
  EXPECT_EQ(notifications(), (std::vector<std::string>{changedName("owner-1")}));
}

TEST_F(GravellionAttachExistingTest, RefreshThatCannotHappenAddsTheNoteButTheCallSucceeds) {
  struct Case {
    const char* reply;
    bool sheetIsNull;
  };
  // A reply without a sheet object gives a null sheet in the result. A sheet whose data is
  // missing, is not an object, or lacks a categories array is kept without its data. Every case
  // leaves the stored row untouched and adds the note.
  const Case cases[] = {
      {R"({"ok":true})", true},
      {R"({"sheet":"17"})", true},
      {R"({"sheet":{"id":17}})", false},
      {R"({"sheet":{"id":17,"data":"{}"}})", false},
      {R"({"sheet":{"id":17,"data":"not json"}})", false},
      {R"({"sheet":{"id":17,"data":{"categories":{}}}})", false},
      {R"({"sheet":{"id":17,"data":[1]}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    putSyncedRow(kUUID, 17);
    const std::string before = stored(kUUID).data;
    send.answer(200, c.reply);
    Json result = run(Json{{"sheetId", kUUID}, {"sources", oneSource}});
    EXPECT_EQ(result["note"], kNote);
    EXPECT_EQ(result["sheetId"], kUUID);
    EXPECT_EQ(result["sheet"].is_null(), c.sheetIsNull);
    if (!c.sheetIsNull) {
      EXPECT_FALSE(result["sheet"].contains("data"));
    }
    EXPECT_EQ(stored(kUUID).data, before);
  }
}

TEST_F(GravellionAttachExistingTest, EditLandingDuringTheCopyKeepsTheLocalEditAndAddsTheNote) {
  putSyncedRow(kUUID, 17);
  send.answer(200, R"({"sheet":{"id":17,"data":{"categories":[]}}})");
  // The hook runs during the send, standing in for an edit that lands while the server copies;
  // nextUpdatedAt moves the row past its last sync, so the refresh must not overwrite it.
  send.before = [&](const auto&) {
    auto row = stored(kUUID);
    row.updatedAt = row.nextUpdatedAt(now);
    row.data = R"({"categories":[{"id":"mine"}]})";
    queries.upsert(row);
  };
  Json result = run(Json{{"sheetId", kUUID}, {"sources", oneSource}});
  EXPECT_EQ(result["note"], kNote);
  EXPECT_EQ(stored(kUUID).data, R"({"categories":[{"id":"mine"}]})");
}

TEST_F(GravellionAttachExistingTest, ClientFailuresEndTheCall) {
  putSyncedRow(kUUID, 17);
  // A 422 with an error and a failures list makes the client's Failure, and the run lets it escape
  // unchanged.
  send.answer(
      422, R"({"error":"Some files could not be copied.","entries":{"failures":[{"name":"a.pdf","error":"gone"}]}})");
  try {
    run(Json{{"sheetId", kUUID}, {"sources", oneSource}});
    FAIL();
  } catch (const GravellionAttachmentClient::Failure& failure) {
    // The message is the error text followed by one "- name: error" line for each listed failure.
    EXPECT_STREQ(failure.what(), "Some files could not be copied.\n- a.pdf: gone");
  }
}

}  // namespace
