/*
 * Checks the helpers that tools use to read and edit a sheet document: HTML entity decoding, date
 * formatting and UUIDs from the tool support, and GravellionSheetPayload's mutate and
 * editableCategories. mutate loads a row through the fixture's queries, passes the decoded
 * document to an edit callback and stores the result. A failure before or inside the callback
 * leaves the row and the notifications untouched. A stored edit becomes canonical text with a new
 * updatedAt, one change notification and one pending push, and an upload recorded during the edit
 * survives it. editableCategories refuses, with code 409, documents whose categories may not be
 * edited.
 */
#include <gtest/gtest.h>

#include <thread>

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/store/SnapshotCodec.h"
#include "SheetStoreFixture.h"

namespace quorlin::gravellion::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace Payload = GravellionSheetPayload;

TEST(DecodeHTMLEntities, DecodesTheTableOneLevelOnly) {
  // Only the listed named entities and the two numeric forms of the apostrophe are decoded, in a
  // single pass, so "&amp;lt;" ends as "&lt;". Entity names are case-sensitive, and other numeric
  // references and a lone ampersand stay as written.
  const std::pair<const char*, const char*> cases[] = {
      {"Tools &amp; Parts", "Tools & Parts"},
      {"a &lt;b&gt;", "a <b>"},
      {"it&#39;s", "it's"},
      {"it&#x27;s", "it's"},
      {"&apos;x&apos;", "'x'"},
      {"&quot;q&quot;", "\"q\""},
      {"&amp;lt;", "&lt;"},
      {"&LT;", "&LT;"},
      {"&#60;", "&#60;"},
      {"a&nbsp;b", "a\u00A0b"},
      {"no entities", "no entities"},
      {"&", "&"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(decodeHTMLEntities(input), expected) << input;
}

TEST(GravellionToolSupport, DatesInWholeSecondsAndUpperCaseUUIDs) {
  // Milliseconds are dropped, not rounded: .999 still gives :07.
  EXPECT_EQ(isoDateTime(storeDate("2025-03-04 05:06:07.999")), "2025-03-04T05:06:07Z");
  std::string id = newUUID();
  EXPECT_EQ(id.size(), 36u);
  // The UUID has the usual 36 characters and no lower-case hex letters.
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
}

class MutateTest : public SheetStoreFixture {};

TEST_F(MutateTest, FailuresWriteNothing) {
  queries.upsert(sheetRow("array", "[]"));
  queries.upsert(sheetRow("text", "not json"));
  clearNotifications();
  struct Case {
    const char* id;
    const char* domain;
    long long code;
    std::optional<std::string> message;
  };
  // A code of 0 leaves the code unchecked, and an empty message leaves the message unchecked.
  const Case cases[] = {
      {"missing", kErrorDomain, 404, "sheet missing not found"},
      {"array", store::SnapshotCodec::kErrorDomain, 1, "snapshot is not a JSON object"},
      {"text", platform::kJsonErrorDomain, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // A missing row falls back to a default row; the comparison below runs only for rows that
    // exist.
    GravellionSheetRow before = queries.get(c.id).value_or(GravellionSheetRow{});
    bool edited = false;
    try {
      Payload::mutate(c.id, queries, [&](Json&) { edited = true; });
      ADD_FAILURE() << c.id << " did not fail";
    } catch (const platform::Error& error) {
      EXPECT_EQ(error.domain(), c.domain) << c.id;
      if (c.code) {
        EXPECT_EQ(error.code(), c.code) << c.id;
      }
      if (c.message) {
        EXPECT_EQ(error.message(), *c.message);
      }
    }
    // The edit callback must not run when the row cannot be found or decoded.
    EXPECT_FALSE(edited);
    if (queries.get(c.id)) {
      EXPECT_EQ(stored(c.id), before);
    }
  }
  EXPECT_TRUE(notifications().empty());
}

TEST_F(MutateTest, AnEditThatChangesNothingStillMovesTheSheetForward) {
  GravellionSheetRow row = sheetRow("a");
  // The row counts as synced at the current time. Moving the clock forward by 3 seconds makes the
  // edit later than that sync.
  row.syncedAt = now;
  row.remoteID = 12;
  queries.upsert(row);
  clearNotifications();
  now += seconds(3);
  Payload::mutate("a", queries, [](Json&) {});
  GravellionSheetRow after = stored("a");
  // Even an empty edit dates the row to the current time, keeps its remoteID and createdAt,
  // notifies the owner once and queues exactly one push.
  EXPECT_EQ(after.updatedAt, now);
  EXPECT_EQ(after.remoteID, 12);
  EXPECT_EQ(after.createdAt, row.createdAt);
  EXPECT_TRUE(after.isEdited());
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-1")});
  EXPECT_EQ(queries.pendingPush("owner-1").size(), 1u);
}

TEST_F(MutateTest, StoresCanonicalTextWithSortedKeys) {
  queries.upsert(sheetRow("a", R"({"z":1,"categories":[]})"));
  Payload::mutate("a", queries, [](Json& document) {
    document["categories"].push_back({{"name", "N"}, {"id", "C"}, {"items", Json::array()}, {"url", "a/b"}});
  });
  // The stored text has its keys sorted at every level, contains no spaces and escapes the slash
  // in "a/b".
  EXPECT_EQ(stored("a").data, R"({"categories":[{"id":"C","items":[],"name":"N","url":"a\/b"}],"z":1})");
}

TEST_F(MutateTest, ARefusalWritesNothing) {
  queries.upsert(sheetRow("a"));
  GravellionSheetRow before = stored("a");
  clearNotifications();
  now += seconds(5);
  EXPECT_THROW(Payload::mutate("a", queries,
                               [](Json& document) {
                                 document["categories"].push_back({{"id", "x"}});
                                 // The category pushed just before the throw must not reach the
                                 // store.
                                 throw gravellionError(409, "refused");
                               }),
               platform::Error);
  EXPECT_EQ(stored("a"), before);
  EXPECT_TRUE(notifications().empty());
}

TEST_F(MutateTest, AnEditIsNeverDatedAtOrBeforeTheUploadItFollowsWhenTheClockWentBack) {
  GravellionSheetRow row = sheetRow("a");
  row.syncedAt = now;
  row.pushBlockedAt = now + seconds(1);
  row.updatedAt = now;
  queries.upsert(row);
  // Worked case: with syncedAt at T and pushBlockedAt at T+1s, the clock now reads T−3600s, which
  // is before both.
  now -= seconds(3600);  // the clock went back an hour
  Payload::mutate("a", queries, [](Json&) {});
  GravellionSheetRow after = stored("a");
  // updatedAt comes out as T+1.001s, one millisecond past the push block. The block is cleared and
  // the sheet is queued for upload again.
  EXPECT_EQ(after.updatedAt, *row.pushBlockedAt + milliseconds(1));
  EXPECT_TRUE(after.isEdited());
  EXPECT_FALSE(after.isPushBlocked());
  EXPECT_EQ(queries.pendingPush("owner-1").size(), 1u);
}

TEST_F(MutateTest, AnUploadRecordedDuringAnEditKeepsItsRemoteID) {
  queries.upsert(sheetRow("a"));
  std::thread uploader;
  Payload::mutate("a", queries, [&](Json& document) {
    // The pusher records its upload while the edit holds the sheet: it has to wait for the edit
    // and then lands on the edited row instead of being overwritten by it.
    uploader = std::thread([&] { queries.markPushed("a", 4242, now); });
    // The pause gives the uploader time to reach markPushed while the edit still holds the sheet.
    std::this_thread::sleep_for(milliseconds(50));
    document["categories"].push_back({{"id", "C"}, {"name", "N"}, {"items", Json::array()}});
  });
  // The join happens only after mutate returns, because the uploader's call waits for the edit to
  // finish.
  uploader.join();
  GravellionSheetRow after = stored("a");
  // Both the upload's remote id and the edit's new category must be present afterwards.
  EXPECT_EQ(after.remoteID, 4242);
  EXPECT_EQ(storedDocument("a")["categories"].size(), 1u);
}

TEST(SheetDocument, EditableCategoriesRefusesStubsAndUnreadableLists) {
  struct Case {
    const char* document;
    std::optional<std::string> refusalStart;
  };
  // An empty array or an array of objects is accepted. A document with no categories is refused as
  // listed only, while a non-array, a null or an array holding a non-object is refused as not
  // editable.
  const Case cases[] = {
      {R"({"categories":[]})", std::nullopt},
      {R"({"categories":[{"id":"c"}]})", std::nullopt},
      {R"({})", "sheet s is only listed on this computer"},
      {R"({"categories":{"id":"c"}})", "sheet s cannot be edited here"},
      {R"({"categories":[{"id":"c"},3]})", "sheet s cannot be edited here"},
      {R"({"categories":null})", "sheet s cannot be edited here"},
  };
  for (const auto& c : cases) {
    Json document = platform::readJson(c.document);
    try {
      Payload::editableCategories(document, "s");
      EXPECT_FALSE(c.refusalStart) << c.document;
    } catch (const platform::Error& error) {
      ASSERT_TRUE(c.refusalStart) << c.document << ": " << error.message();
      EXPECT_EQ(error.domain(), kErrorDomain);
      EXPECT_EQ(error.code(), 409);
      // rfind from position 0 checks that the message starts with the expected text.
      EXPECT_EQ(error.message().rfind(*c.refusalStart, 0), 0u) << error.message();
    }
  }
}

}  // namespace
}  // namespace quorlin::gravellion::testing
