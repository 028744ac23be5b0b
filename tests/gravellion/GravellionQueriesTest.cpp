/*
 * Tests GravellionQueries over the SheetStoreFixture database: lookup by local or remote key, the
 * owner's listings, and pendingPush selection and order. It also covers the writes and the owner
 * change notices they post. Selection rests on three times per row: a row is pending when it was
 * never synced or was updated after its sync, and it is left out when blocked at or after that
 * update. markPushBlocked posts nothing, and a write transaction that throws keeps nothing and
 * notifies no one.
 */
#include <gtest/gtest.h>

#include "SheetStoreFixture.h"

namespace quorlin::gravellion::testing {
namespace {

using platform::sqlite::Connection;
using std::chrono::milliseconds;
using std::chrono::seconds;

class GravellionQueriesTest : public SheetStoreFixture {
 protected:
  // Fields go in the order id, owner, title, data, created, updated, synced, remote id, blocked.
  // Created equals updated, and the data is an empty category list.
  GravellionSheetRow rowWith(const std::string& id, Date updated, std::optional<Date> synced = std::nullopt,
                             std::optional<Date> blocked = std::nullopt,
                             std::optional<std::int64_t> remote = std::nullopt, const std::string& owner = "owner-1") {
    return GravellionSheetRow{id,     owner,  "Sheet " + id, R"({"categories":[]})", updated, updated,
                              synced, remote, blocked};
  }
};

TEST_F(GravellionQueriesTest, RemoteKeyPrefersTheLocalIDThenTheRemoteID) {
  queries.upsert(rowWith("42", now));
  queries.upsert(rowWith("uuid-a", now, std::nullopt, std::nullopt, 42));
  queries.upsert(rowWith("uuid-b", now, std::nullopt, std::nullopt, 7));
  queries.upsert(rowWith("4 2", now, std::nullopt, std::nullopt, 99));
  queries.upsert(rowWith("", now, std::nullopt, std::nullopt, 98));

  // The key is tried as an exact local id first. Only if none matches is it read as a whole
  // number, with a leading sign allowed, and matched against remote ids; so "42" finds the row
  // whose id is 42 even though uuid-a's remote id is also 42.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"42", "42"},         // its own id wins over a remote id of 42
      {"7", "uuid-b"},      // no such id: the remote id
      {"+7", "uuid-b"},     // a sign reads as an integer
      {"4 2", "4 2"},       // only by exact id
      {"", ""},             // only by exact id
      {"8", std::nullopt},  // nothing
      {"abc", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    auto row = queries.getByRemoteKey(key);
    EXPECT_EQ(row ? std::optional<std::string>(row->id) : std::nullopt, expected) << "'" << key << "'";
  }
}

TEST_F(GravellionQueriesTest, ListShowsOnlyTheOwnersRowsNewestFirst) {
  queries.upsert(rowWith("old", now - seconds(10)));
  queries.upsert(rowWith("new", now));
  queries.upsert(rowWith("mid", now - seconds(5)));
  queries.upsert(rowWith("other", now, std::nullopt, std::nullopt, std::nullopt, "owner-2"));

  std::vector<std::string> ids;
  // Newest update first; owner-2's row never appears.
  for (const auto& row : queries.list("owner-1")) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));

  std::vector<std::string> summaryIDs;
  for (const auto& summary : queries.listSummaries("owner-1")) summaryIDs.push_back(summary.id);
  EXPECT_EQ(summaryIDs, ids);
  // A summary holds only the id, title and update time.
  EXPECT_EQ(queries.listSummaries("owner-1").front(), (GravellionSheetSummary{"new", "Sheet new", now}));
  EXPECT_TRUE(queries.list("nobody").empty());
}

// The owner's lists are read from the listing index, which would order rows updated at the same
// instant by id; they keep the order they have without it: as the rows were written.
TEST_F(GravellionQueriesTest, OwnerListsReadTheListingIndexAndKeepTheOrderTheyHaveWithoutIt) {
  // Three rows share now, two share five seconds earlier, and c is one millisecond later. They are
  // written in a mixed id order, so the ties show whether the id or the write order breaks them.
  const std::pair<const char*, Date> written[] = {{"m", now}, {"b", now - seconds(5)},
                                                  {"z", now}, {"a", now - seconds(5)},
                                                  {"k", now}, {"c", now + milliseconds(1)}};
  for (const auto& [id, at] : written) queries.upsert(rowWith(id, at));
  queries.upsert(rowWith("x", now, std::nullopt, std::nullopt, std::nullopt, "owner-2"));

  std::vector<std::string> plan = store.dbWriter().read([](Connection& db) {
    // Column 3 of EXPLAIN QUERY PLAN is each step's detail text.
    auto explain = db.prepare(std::string("EXPLAIN QUERY PLAN ") + GravellionQueries::kListSummaries);
    explain.bind(1, std::string("owner-1"));
    std::vector<std::string> details;
    while (explain.step()) details.push_back(explain.column<std::string>(3));
    return details;
  });
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan[0],
            "SEARCH gravellion_sheets USING COVERING INDEX gravellion_sheets_on_owner_id_updated_at (owner_id=?)");
  // A step mentioning FOR ORDER BY would mean a separate sort instead of the index order.
  for (const auto& step : plan) EXPECT_EQ(step.find("FOR ORDER BY"), std::string::npos) << step;

  auto ids = [](const auto& rows) {
    std::vector<std::string> found;
    found.reserve(rows.size());
    for (const auto& row : rows) found.push_back(row.id);
    return found;
  };
  auto summaries = queries.listSummaries("owner-1");
  auto listed = ids(queries.list("owner-1"));
  auto pending = ids(queries.pendingPush("owner-1"));
  // Descending gives c, then m, z, k in write order, then b, a. pendingPush ascends with the same
  // ties: b, a, m, z, k, c.
  EXPECT_EQ(ids(summaries), (std::vector<std::string>{"c", "m", "z", "k", "b", "a"}));
  EXPECT_EQ(listed, ids(summaries));
  EXPECT_EQ(pending, (std::vector<std::string>{"b", "a", "m", "z", "k", "c"}));

  // Without the index: the plain order-by statements sort what the owner index gives.
  auto plainOrder = [this](const char* direction) {
    return store.dbWriter().read([&](Connection& db) {
      auto select = db.prepare(
          std::string("SELECT id FROM gravellion_sheets WHERE owner_id = 'owner-1' ORDER BY updated_at ") + direction);
      std::vector<std::string> found;
      while (select.step()) found.push_back(select.column<std::string>(0));
      return found;
    });
  };
  // Dropping the index must change none of the three results, which then match plain ORDER BY
  // queries on the table.
  store.dbWriter().write([](Connection& db) { db.exec("DROP INDEX gravellion_sheets_on_owner_id_updated_at"); });
  EXPECT_EQ(queries.listSummaries("owner-1"), summaries);
  EXPECT_EQ(ids(queries.list("owner-1")), listed);
  EXPECT_EQ(ids(queries.pendingPush("owner-1")), pending);
  EXPECT_EQ(plainOrder("DESC"), listed);
  EXPECT_EQ(plainOrder("ASC"), pending);
}

TEST_F(GravellionQueriesTest, PendingPushKeepsEditedUnblockedRowsOldestFirst) {
  Date t = now;
  queries.upsert(rowWith("never-uploaded", t - seconds(1)));
  queries.upsert(rowWith("never-uploaded-old-block", t - seconds(3), std::nullopt, t - seconds(4)));
  queries.upsert(rowWith("clean", t, t));
  queries.upsert(rowWith("edited", t - seconds(2), t - seconds(9)));
  queries.upsert(rowWith("blocked-at-update", t, t - seconds(9), t));
  queries.upsert(rowWith("blocked-later", t, t - seconds(9), t + seconds(1)));
  queries.upsert(rowWith("edited-after-block", t + seconds(1), t - seconds(9), t));
  queries.upsert(rowWith("other-owner", t, std::nullopt, std::nullopt, std::nullopt, "owner-2"));

  // With t as now: never-uploaded-old-block was blocked at t-4 before its update at t-3, so it
  // stays. blocked-at-update is blocked at exactly t, so it goes. The result runs from the oldest
  // update, t-3, to the newest, t+1.
  std::vector<std::string> ids;
  for (const auto& row : queries.pendingPush("owner-1")) ids.push_back(row.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"never-uploaded-old-block", "edited", "never-uploaded", "edited-after-block"}));
}

// A pass with nothing to upload once read every sheet of the owner, text and all, to drop those
// already uploaded. The rows it must pass over here have a creation date no reader accepts:
// reading any of them fails the whole call. Their dates come in every form another writer of the
// shared file may leave, whose plain text order is not always their time order.
TEST_F(GravellionQueriesTest, PendingPushReadsNoRowItLeavesOut) {
  struct Case {
    const char* id;
    const char* updated;
    const char* synced;   // nullptr: never uploaded
    const char* blocked;  // nullptr: never blocked
    bool pending;
  };
  // Times at the same instant compare equal across forms. A T-and-Z form equals the space form, a
  // fourth fraction digit below the millisecond is ignored, and no fraction equals .000; .2 is
  // later than .123, so that row is pending.
  const Case cases[] = {
      {"clean", "2025-03-04 05:06:07.123", "2025-03-04 05:06:07.123", nullptr, false},
      {"clean-in-other-forms", "2025-03-04T05:06:07.123Z", "2025-03-04 05:06:07.123", nullptr, false},
      {"clean-below-the-millisecond", "2025-03-04 05:06:07.1239", "2025-03-04T05:06:07.123Z", nullptr, false},
      {"clean-without-fraction", "2025-03-04 05:06:07", "2025-03-04T05:06:07.000Z", nullptr, false},
      {"synced-later", "2025-03-04 05:06:07.123", "2025-03-04T06:00:00Z", nullptr, false},
      {"blocked-at-update", "2025-03-04 05:06:08.000", nullptr, "2025-03-04T05:06:08Z", false},
      {"blocked-later", "2025-03-04 05:06:08.000", "2025-03-04 05:06:01.000", "2025-03-04 05:06:09.5", false},
      {"edited-after-a-sync-in-other-form", "2025-03-04 07:00:00.000", "2025-03-04T06:00:00Z", nullptr, true},
      {"edited-a-tenth-later", "2025-03-04 05:06:07.2", "2025-03-04 05:06:07.123", nullptr, true},
      {"never-uploaded", "2025-03-04 05:06:06.000", nullptr, nullptr, true},
      {"edited-after-block", "2025-03-04 05:06:10.000", nullptr, "2025-03-04T05:06:09.999Z", true},
  };
  for (const auto& c : cases) {
    queries.upsert(rowWith(c.id, now));
    store.dbWriter().write([&](Connection& db) {
      // The statement writes the text as given, without going through the row type, so each form
      // reaches its column unchanged.
      db.execute(
          "UPDATE gravellion_sheets SET created_at = ?, updated_at = ?, synced_at = ?, push_blocked_at = ?\n"
          "WHERE id = ?",
          c.pending ? "2025-03-04 05:06:07.123" : "not a date", c.updated, c.synced, c.blocked, c.id);
    });
  }
  std::vector<std::string> ids;
  for (const auto& row : queries.pendingPush("owner-1")) ids.push_back(row.id);
  // Ordered by time, not by text: the row updated an hour or more after the rest sorts last.
  EXPECT_EQ(ids, (std::vector<std::string>{"never-uploaded", "edited-a-tenth-later", "edited-after-block",
                                           "edited-after-a-sync-in-other-form"}));
}

TEST_F(GravellionQueriesTest, UpsertAndInsertNotifyTheOwnerInsertNeverOverwrites) {
  queries.upsert(rowWith("a", now));
  // Each write posts the changed-name notice of the row's owner.
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-1")});
  clearNotifications();

  GravellionSheetRow other = rowWith("a", now, std::nullopt, std::nullopt, std::nullopt, "owner-2");
  other.data = "{}";
  // insert refuses an existing id, leaves that row and its owner as they were, and posts nothing.
  EXPECT_FALSE(queries.insert(other));
  EXPECT_EQ(stored("a").ownerID, "owner-1");
  EXPECT_TRUE(notifications().empty());

  EXPECT_TRUE(queries.insert(rowWith("b", now, std::nullopt, std::nullopt, std::nullopt, "owner-2")));
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-2")});
}

TEST_F(GravellionQueriesTest, MarkPushedRecordsTheUploadAndLeavesTheUpdateTime) {
  Date blocked = now - seconds(1);
  queries.upsert(rowWith("a", now, std::nullopt, blocked));
  clearNotifications();
  queries.markPushed("a", 17, now - seconds(2));
  GravellionSheetRow row = stored("a");
  EXPECT_EQ(row.remoteID, 17);
  EXPECT_EQ(row.syncedAt, now - seconds(2));
  // Recording an upload also clears the push block.
  EXPECT_EQ(row.pushBlockedAt, std::nullopt);
  EXPECT_EQ(row.updatedAt, now);
  EXPECT_TRUE(row.isEdited());  // the update came after the time the upload recorded
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-1")});

  clearNotifications();
  // For a missing id nothing is created and nothing is posted.
  queries.markPushed("missing", 1, now);
  EXPECT_FALSE(queries.get("missing"));
  EXPECT_TRUE(notifications().empty());
}

TEST_F(GravellionQueriesTest, MarkPushBlockedPostsNothing) {
  queries.upsert(rowWith("a", now));
  clearNotifications();
  // Blocking at the row's own update time takes it out of pendingPush without any notice, and a
  // missing id is a no-op.
  queries.markPushBlocked("a", now);
  queries.markPushBlocked("missing", now);
  EXPECT_EQ(stored("a").pushBlockedAt, now);
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(queries.pendingPush("owner-1").empty());
}

TEST_F(GravellionQueriesTest, AdoptServerDataReplacesOnlyACleanRow) {
  Date later = now + seconds(5);
  // clean was synced at its update time, never has no sync, and edited was synced a second before
  // its update.
  queries.upsert(rowWith("clean", now, now, now - seconds(1), 5));
  queries.upsert(rowWith("never", now));
  queries.upsert(rowWith("edited", now, now - seconds(1)));
  clearNotifications();

  // adoptServerData replaces the text, sets update and sync to the given time, clears the block
  // and keeps the remote id, so the row stays clean.
  EXPECT_TRUE(queries.adoptServerData("clean", R"({"categories":[{"id":"c"}]})", later));
  GravellionSheetRow row = stored("clean");
  EXPECT_EQ(row.data, R"({"categories":[{"id":"c"}]})");
  EXPECT_EQ(row.updatedAt, later);
  EXPECT_EQ(row.syncedAt, later);
  EXPECT_EQ(row.pushBlockedAt, std::nullopt);
  EXPECT_EQ(row.remoteID, 5);
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-1")});

  clearNotifications();
  GravellionSheetRow before = stored("edited");
  // Rows never uploaded or edited since upload, and missing ids, are refused unchanged and post
  // nothing.
  EXPECT_FALSE(queries.adoptServerData("edited", "{}", later));
  EXPECT_FALSE(queries.adoptServerData("never", "{}", later));
  EXPECT_FALSE(queries.adoptServerData("missing", "{}", later));
  EXPECT_EQ(stored("edited"), before);
  EXPECT_TRUE(notifications().empty());
}

TEST_F(GravellionQueriesTest, MergeRemoteMetadataInsertsAStubThenReportsOnlyChanges) {
  Date listed = now - seconds(60);
  EXPECT_TRUE(queries.mergeRemoteMetadata("907", "owner-1", "Lights", listed));
  GravellionSheetRow stub = stored("907");
  // The stub gets empty-object data, the listed time as created, updated and synced, and a remote
  // id read from the numeric id.
  EXPECT_EQ(stub, (GravellionSheetRow{"907", "owner-1", "Lights", "{}", listed, listed, listed, 907, std::nullopt}));
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-1")});

  clearNotifications();
  // The same listing again changes nothing, returns false and posts nothing.
  EXPECT_FALSE(queries.mergeRemoteMetadata("907", "owner-1", "Lights", listed));
  EXPECT_TRUE(notifications().empty());

  EXPECT_TRUE(queries.mergeRemoteMetadata("907", "owner-1", "Lights and stands", listed));
  EXPECT_EQ(stored("907").title, "Lights and stands");

  // A non-numeric id gets no remote id.
  EXPECT_TRUE(queries.mergeRemoteMetadata("abc", "owner-1", "T", listed));
  EXPECT_EQ(stored("abc").remoteID, std::nullopt);
}

// A title listed in another Unicode normal form is the same title: nothing is written and
// nobody is told; one that differs in more than its form is taken over.
TEST_F(GravellionQueriesTest, MergeRemoteMetadataComparesTitlesUnderCanonicalEquivalence) {
  const std::string composed = "Caf\u00E9 \u00C5ngstr\u00F6m";       // NFC
  const std::string decomposed = "Cafe\u0301 A\u030Angstro\u0308m";  // NFD
  struct Case {
    std::string listedTitle;
    bool changes;
  } cases[] = {
      {composed, false},
      {decomposed, false},
      {"Cafe A\u030Angstro\u0308m", true},     // an accent less
      {"caf\u00E9 \u00E5ngstr\u00F6m", true},  // no case folding
      {composed + " ", true},                  // no trimming
  };
  Date listed = now - seconds(60);
  for (const auto& c : cases) {
    // Removing first makes each case start from a freshly merged row with the composed title.
    queries.remove("12");
    ASSERT_TRUE(queries.mergeRemoteMetadata("12", "owner-1", composed, listed));
    clearNotifications();
    // Canonically equal titles are left as stored; dropping an accent, changing case or adding a
    // trailing space counts as a change.
    EXPECT_EQ(queries.mergeRemoteMetadata("12", "owner-1", c.listedTitle, listed), c.changes) << c.listedTitle;
    EXPECT_EQ(stored("12").title, c.changes ? c.listedTitle : composed) << c.listedTitle;
    EXPECT_EQ(notifications().empty(), !c.changes) << c.listedTitle;
  }
}

TEST_F(GravellionQueriesTest, MergeRemoteMetadataFindsByRemoteIDAndNeverTouchesEditedRows) {
  queries.upsert(rowWith("uuid", now - seconds(100), now - seconds(100), std::nullopt, 31));
  // No row has the id 31, so the key falls back to the remote id and finds uuid, a clean row.
  EXPECT_TRUE(queries.mergeRemoteMetadata("31", "owner-1", "Renamed on the web", now - seconds(50)));
  GravellionSheetRow row = stored("uuid");
  EXPECT_EQ(row.title, "Renamed on the web");
  EXPECT_EQ(row.updatedAt, now - seconds(50));
  EXPECT_EQ(row.syncedAt, now - seconds(50));
  // No new row is made under the listed key.
  EXPECT_FALSE(queries.get("31"));

  queries.upsert(rowWith("never", now));
  queries.upsert(rowWith("edited", now, now - seconds(1)));
  clearNotifications();
  // A never-uploaded or edited row is refused and keeps its title.
  EXPECT_FALSE(queries.mergeRemoteMetadata("never", "owner-1", "X", now - seconds(5)));
  EXPECT_FALSE(queries.mergeRemoteMetadata("edited", "owner-1", "X", now - seconds(5)));
  EXPECT_EQ(stored("never").title, "Sheet never");
  EXPECT_EQ(stored("edited").title, "Sheet edited");
  EXPECT_TRUE(notifications().empty());
}

TEST_F(GravellionQueriesTest, MergeRemoteMetadataKeepsAFutureTimeFromLandingInTheFuture) {
  Date future = now + seconds(3600);
  EXPECT_TRUE(queries.mergeRemoteMetadata("5", "owner-1", "T", future));
  // A listed time ahead of the clock is cut to now, so updatedAt becomes the earlier of the two.
  EXPECT_EQ(stored("5").updatedAt, now);
  // The clock moves on: the earlier of the two moves with it, so the row changes again.
  now += seconds(1);
  // One second later, the clamped time differs from the stored one, so the call reports a change.
  EXPECT_TRUE(queries.mergeRemoteMetadata("5", "owner-1", "T", future));
  EXPECT_EQ(stored("5").updatedAt, now);
}

TEST_F(GravellionQueriesTest, RemoveDeletesAndNotifiesTheFormerOwner) {
  queries.upsert(rowWith("a", now, std::nullopt, std::nullopt, std::nullopt, "owner-2"));
  clearNotifications();
  queries.remove("a");
  EXPECT_FALSE(queries.get("a"));
  // The notice names owner-2, the owner of the deleted row.
  EXPECT_EQ(notifications(), std::vector<std::string>{changedName("owner-2")});
  clearNotifications();
  queries.remove("a");
  // Removing a missing id posts nothing.
  EXPECT_TRUE(notifications().empty());
}

TEST_F(GravellionQueriesTest, AFailedWriteTransactionKeepsNothingAndPostsNothing) {
  queries.upsert(rowWith("a", now));
  clearNotifications();
  // The upsert inside the transaction is rolled back by the throw, which passes out of write
  // unchanged.
  EXPECT_THROW(queries.write([&](GravellionQueries::Transaction& transaction) {
    GravellionSheetRow row = *transaction.get("a");
    row.title = "changed";
    transaction.upsert(row);
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_EQ(stored("a").title, "Sheet a");
  EXPECT_TRUE(notifications().empty());
}

}  // namespace
}  // namespace quorlin::gravellion::testing
