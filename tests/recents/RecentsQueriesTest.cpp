/*
 * Exercises RecentsQueries against a real store built by RecentsStoreFixture. touch records or
 * refreshes one row per user, app and entity. list returns a user's rows newest first up to a
 * limit, and clear deletes one user's rows. The fixture records every store change notification
 * the queries post, so the tests also check which calls post the user's channel and that a failed
 * write posts nothing. Expected times come from storeDate, so each openedAt reads as a store
 * string.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "recents/RecentsStoreFixture.h"

using namespace quorlin::recents;
using namespace quorlin::recents::testing;
using quorlin::platform::sqlite::Connection;

namespace {

using RecentsQueriesTest = RecentsStoreFixture;

// The second touch moves openedAt forward and the third moves it back before the first, so the row
// takes the latest touch's time rather than the maximum. An unchanged rowid shows the row is
// updated in place, not deleted and reinserted.
TEST_F(RecentsQueriesTest, TouchAgainKeepsTheRowidAndTakesTheNewTimeEvenWhenEarlier) {
  recents.touch("u1", "gravellion", "42", storeDate("2025-01-02 10:00:00.000"));
  auto first = recents.list("u1", 10);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].rowid.has_value());

  for (const char* when : {"2025-01-03 10:00:00.500", "2024-12-31 08:00:00.250"}) {
    recents.touch("u1", "gravellion", "42", storeDate(when));
    auto rows = recents.list("u1", 10);
    ASSERT_EQ(rows.size(), 1u) << when;
    EXPECT_EQ(rows[0].rowid, first[0].rowid) << when;
    EXPECT_EQ(rows[0].openedAt, storeDate(when));
  }
}

TEST_F(RecentsQueriesTest, ProductsAndUsersKeepRowsApart) {
  recents.touch("u1", "gravellion", "same", storeDate("2025-01-02 10:00:00.000"));
  recents.touch("u1", "lumtara", "same", storeDate("2025-01-02 11:00:00.000"));
  recents.touch("u2", "lumtara", "same", storeDate("2025-01-02 12:00:00.000"));
  // An app name outside the two known ones is accepted like any other text.
  recents.touch("u1", "somethingElse", "x", storeDate("2025-01-01 12:00:00.000"));

  // Three rows for u1 ordered by openedAt: lumtara at 11:00, gravellion at 10:00, then the row
  // from the day before. The u2 row shares app and entity with one of them and still stays
  // separate.
  auto rows = recents.list("u1", 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].app, "lumtara");
  EXPECT_EQ(rows[1].app, "gravellion");
  EXPECT_EQ(rows[2].app, "somethingElse");  // stored and listed unchanged
  for (const auto& row : rows) EXPECT_EQ(row.userID, "u1");
  EXPECT_EQ(recents.list("u2", 10).size(), 1u);
}

TEST_F(RecentsQueriesTest, ListOrdersNewestFirstAndHandsTheLimitToTheDatabase) {
  recents.touch("u1", "gravellion", "old", storeDate("2025-01-01 00:00:00.000"));
  recents.touch("u1", "gravellion", "new", storeDate("2025-01-03 00:00:00.000"));
  // The apps are mixed so that ordering crosses them: newest and oldest are gravellion rows and
  // the middle one is lumtara.
  recents.touch("u1", "lumtara", "mid", storeDate("2025-01-02 00:00:00.001"));
  struct Case {
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  // A limit of 0 returns nothing and a limit above the row count returns all three. Negative
  // limits also return every row, since SQLite treats a negative LIMIT as no upper bound, which
  // shows the value reaches the query unchanged.
  const Case cases[] = {
      {0, {}},
      {1, {"new"}},
      {2, {"new", "mid"}},
      {3, {"new", "mid", "old"}},
      {50, {"new", "mid", "old"}},
      {-1, {"new", "mid", "old"}},
      {-7, {"new", "mid", "old"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listedIDs("u1", c.limit), c.ids) << "limit " << c.limit;
  // An unknown user yields an empty list rather than an error.
  EXPECT_TRUE(listedIDs("nobody", -1).empty());
}

TEST_F(RecentsQueriesTest, TouchAndClearPostTheUsersChannelOnceEachListNever) {
  recents.touch("u1", "gravellion", "a", storeDate("2025-01-01 00:00:00.000"));
  recents.touch("u1", "gravellion", "a", storeDate("2025-01-02 00:00:00.000"));
  recents.list("u1", 10);
  recents.clear("u1");
  recents.clear("u-without-rows");
  // Four posts: one per touch even when the second only refreshes the same row, none for list, and
  // one per clear, including a clear that deletes nothing.
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{channel("u1"), channel("u1"), channel("u1"), channel("u-without-rows")}));
  EXPECT_TRUE(listedIDs("u1").empty());
}

TEST_F(RecentsQueriesTest, ClearDeletesOnlyThatUsersRows) {
  recents.touch("u1", "gravellion", "a", storeDate("2025-01-01 00:00:00.000"));
  recents.touch("u2", "gravellion", "a", storeDate("2025-01-01 00:00:00.000"));
  recents.clear("u1");
  EXPECT_TRUE(listedIDs("u1").empty());
  EXPECT_EQ(listedIDs("u2"), std::vector<std::string>{"a"});
}

TEST_F(RecentsQueriesTest, AFailedWritePostsNothing) {
  // A trigger that refuses every insert stands in for a full disk or a locked file.
  store.dbWriter().write([](Connection& db) {
    // One trigger blocks inserts so touch fails; the other blocks deletes so clear can be made to
    // fail later in the same test.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON recents BEGIN SELECT RAISE(ABORT, 'refused'); END");
    db.exec("CREATE TRIGGER refuseDelete BEFORE DELETE ON recents BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  EXPECT_ANY_THROW(recents.touch("u1", "gravellion", "a", storeDate("2025-01-01 00:00:00.000")));
  store.dbWriter().write([](Connection& db) {
    db.exec("DROP TRIGGER refuse");
    // Row b goes in through the writer directly, not through RecentsQueries, so it posts nothing
    // and gives the failing clear a row to leave in place; the delete trigger is still active.
    db.exec(
        "INSERT INTO recents (user_id, app, entity_id, opened_at) VALUES ('u1', 'lumtara', 'b', '2025-01-01 "
        "00:00:00.000')");
  });
  EXPECT_ANY_THROW(recents.clear("u1"));
  // Neither the thrown touch nor the thrown clear posted, so a post follows only a write that went
  // through.
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(listedIDs("u1"), std::vector<std::string>{"b"});
}

TEST_F(RecentsQueriesTest, ARowInsertedThroughItsRecordTakesItsRowid) {
  // The record starts without a rowid; insert fills it in, and list then returns a value equal to
  // the record field for field, rowid included.
  RecentEntryRow row{std::nullopt, "u1", "lumtara", "p", storeDate("2025-01-01 00:00:00.000")};
  store.dbWriter().write([&](Connection& db) { row.insert(db); });
  ASSERT_TRUE(row.rowid.has_value());
  EXPECT_EQ(recents.list("u1", 1), std::vector<RecentEntryRow>{row});
}

}  // namespace
