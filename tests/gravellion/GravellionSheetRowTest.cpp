/*
 * Checks the sheet row type by itself and through the store. It covers the two-way mapping between
 * coding keys and column names, the sync conditions derived from the updated, synced and
 * push-blocked times, and the choice of the next update time. The store tests write rows with the
 * fixture's sheetRow and upsert and read them back with stored. One of them corrupts a column with
 * raw SQL to show that reads throw platform::Error.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/platform/sqlite/SQLiteError.h"
#include "SheetStoreFixture.h"

namespace quorlin::gravellion::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Key = GravellionSheetRow::CodingKey;

// Each key maps to its snake_case column and back again, and the reverse lookup is exact: the
// key's camel-case spelling, another letter case and the empty string all find no key.
TEST(GravellionSheetRow, CodingKeysMapToTheirColumnsExactly) {
  const std::pair<Key, const char*> cases[] = {
      {Key::id, "id"},
      {Key::title, "title"},
      {Key::data, "data"},
      {Key::ownerID, "owner_id"},
      {Key::createdAt, "created_at"},
      {Key::updatedAt, "updated_at"},
      {Key::syncedAt, "synced_at"},
      {Key::remoteID, "remote_id"},
      {Key::pushBlockedAt, "push_blocked_at"},
  };
  for (const auto& [key, column] : cases) {
    EXPECT_EQ(GravellionSheetRow::columnName(key), column);
    EXPECT_EQ(GravellionSheetRow::codingKey(column), key) << column;
  }
  EXPECT_EQ(GravellionSheetRow::codingKey("ownerID"), std::nullopt);
  EXPECT_EQ(GravellionSheetRow::codingKey("ID"), std::nullopt);
  EXPECT_EQ(GravellionSheetRow::codingKey(""), std::nullopt);
}

TEST(GravellionSheetRow, DerivedConditionsFollowTheTimes) {
  Date t0 = storeDate("2025-01-01 00:00:00.000");
  Date t1 = storeDate("2025-01-01 00:00:01.000");
  struct Case {
    std::optional<Date> synced;
    std::optional<Date> blocked;
    Date updated;
    bool clean, edited, blockedNow;
  };
  // In these cases a row is clean only when its sync time equals its update time. It counts as
  // blocked only when the block time equals the update time, so an edit after a block (t0 < t1)
  // lifts it.
  const Case cases[] = {
      {std::nullopt, std::nullopt, t1, false, true, false},  // never uploaded
      {t1, std::nullopt, t1, true, false, false},            // uploaded what it holds
      {t0, std::nullopt, t1, false, true, false},            // edited after the upload
      {t0, t1, t1, false, true, true},                       // blocked at its update time
      {t0, t0, t1, false, true, false},                      // edited after the block
  };
  for (const auto& c : cases) {
    // createdAt is t0 and no remote ID is set in every case; only the synced, updated and blocked
    // times change.
    GravellionSheetRow row{"s", "o", "t", "{}", t0, c.updated, c.synced, std::nullopt, c.blocked};
    EXPECT_EQ(row.isClean(), c.clean);
    EXPECT_EQ(row.isEdited(), c.edited);
    EXPECT_EQ(row.isPushBlocked(), c.blockedNow);
    // Being never uploaded depends only on whether a sync time exists, whatever the other times
    // are.
    EXPECT_EQ(row.isNeverUploaded(), !c.synced);
  }
}

// The result is the latest of the clock cut to milliseconds and each recorded time plus 1 ms. For
// example, with updated 10 s, synced 20 s and blocked 30 s, a clock at 00:01:00.0007 gives
// 00:01:00.000, and a clock a day behind gives 30.001 s. A later update therefore leaves the row
// edited and not blocked.
TEST(GravellionSheetRow, NextUpdateTimeIsLaterThanEveryRecordedTimeEvenWhenTheClockWentBack) {
  Date updated = storeDate("2025-01-01 00:00:10.000");
  Date synced = storeDate("2025-01-01 00:00:20.000");
  Date blocked = storeDate("2025-01-01 00:00:30.000");
  GravellionSheetRow row{"s", "o", "t", "{}", updated, updated, synced, std::nullopt, blocked};
  // A clock ahead of everything gives its own time, cut to milliseconds.
  EXPECT_EQ(row.nextUpdatedAt(storeDate("2025-01-01 00:01:00.000") + microseconds(700)),
            storeDate("2025-01-01 00:01:00.000"));
  // A clock behind the block gives the block plus one millisecond.
  EXPECT_EQ(row.nextUpdatedAt(storeDate("2024-12-31 00:00:00.000")), blocked + milliseconds(1));
  // Without block and sync, the previous update time bounds it.
  GravellionSheetRow fresh{"s", "o", "t", "{}", updated, updated};
  // A clock equal to the previous update time still moves on by one millisecond, so an edit never
  // reuses the time it replaces.
  EXPECT_EQ(fresh.nextUpdatedAt(updated), updated + milliseconds(1));
}

// Gives the store tests their own suite name over the shared fixture.
class GravellionSheetRowStore : public SheetStoreFixture {};

// The second upsert resets two optionals and must clear their columns rather than keep the old
// values, so each upsert writes all nine columns.
TEST_F(GravellionSheetRowStore, WritesAndReadsAllNineColumnsAndClearsAbsentOptionals) {
  GravellionSheetRow row = sheetRow("a");
  row.syncedAt = storeDate("2025-03-04 05:06:08.000");
  row.remoteID = 77;
  row.pushBlockedAt = storeDate("2025-03-04 05:06:09.000");
  queries.upsert(row);
  EXPECT_EQ(stored("a"), row);

  row.pushBlockedAt.reset();
  row.remoteID.reset();
  queries.upsert(row);
  GravellionSheetRow back = stored("a");
  EXPECT_EQ(back.pushBlockedAt, std::nullopt);
  EXPECT_EQ(back.remoteID, std::nullopt);
  EXPECT_EQ(back, row);
}

TEST_F(GravellionSheetRowStore, DatesKeepWholeMilliseconds) {
  GravellionSheetRow row = sheetRow("a");
  // The 999 µs past .123 are dropped, not rounded up to .124.
  row.updatedAt = storeDate("2025-03-04 05:06:07.123") + microseconds(999);
  queries.upsert(row);
  EXPECT_EQ(stored("a").updatedAt, storeDate("2025-03-04 05:06:07.123"));
}

TEST_F(GravellionSheetRowStore, ARowWhoseDateIsNoDateFailsTheRead) {
  queries.upsert(sheetRow("a"));
  store.dbWriter().write([](platform::sqlite::Connection& db) {
    // The raw SQL bypasses the row type to store a date that can't be parsed. Both the single read
    // and the owner listing must then throw, rather than skip the row or use a default.
    db.execute("UPDATE gravellion_sheets SET updated_at = 'yesterday' WHERE id = 'a'");
  });
  EXPECT_THROW(queries.get("a"), platform::Error);
  EXPECT_THROW(queries.list("owner-1"), platform::Error);
}

}  // namespace
}  // namespace quorlin::gravellion::testing
