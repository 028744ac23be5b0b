/*
 * Checks the recents table that RecentsSchema registers with a Migrator. Each test migrates a
 * fresh database in a temporary folder, then reads back the column shapes, the indexes and the
 * applied migration names, or inserts rows directly to test the unique key and how rowids grow
 * after deletes. The insert helper writes through the pool, stamps each row with the current
 * system time and returns the new rowid.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"
#include "QuorlinAgent/recents/RecentsSchema.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::recents;
using namespace quorlin::platform;
using namespace quorlin::platform::sqlite;
using quorlin::testing::ColumnShape;
using quorlin::testing::IndexShape;

namespace {

class RecentsSchemaTest : public ::testing::Test {
 protected:
  RecentsSchemaTest() {
    Migrator migrator;
    RecentsSchema::registerIn(migrator);
    migrator.migrate(pool);
  }
  std::int64_t insert(const char* user, const char* app, const char* entity) {
    return pool.write([&](Connection& db) {
      db.execute("INSERT INTO recents (user_id, app, entity_id, opened_at) VALUES (?, ?, ?, ?)", user, app, entity,
                 systemNow());
      return db.lastInsertRowID();
    });
  }

  quorlin::testing::TemporaryFolder directory;
  // The database file lives in the temporary folder, so each test starts empty; directory is
  // declared first, so it is built before the pool that uses its path.
  ConnectionPool pool{directory.path() / "recents.sqlite"};
};

TEST_F(RecentsSchemaTest, TheTableHasItsColumnsUniqueKeyAndBothIndexes) {
  pool.read([](Connection& db) {
    const std::vector<ColumnShape> columns = {
        {"rowid", "INTEGER", false, std::nullopt, 1},     {"user_id", "TEXT", true, std::nullopt, 0},
        {"app", "TEXT", true, std::nullopt, 0},           {"entity_id", "TEXT", true, std::nullopt, 0},
        {"opened_at", "DATETIME", true, std::nullopt, 0},
    };
    EXPECT_EQ(quorlin::testing::columnsOf(db, "recents"), columns);
    const std::vector<IndexShape> indexes = {
        {"idx_recents_user_opened", false, {"user_id", "opened_at"}},
        {"recents_on_user_id", false, {"user_id"}},
        {"sqlite_autoindex_recents_1", true, {"user_id", "app", "entity_id"}},
    };
    EXPECT_EQ(quorlin::testing::indexesOf(db, "recents"), indexes);
    EXPECT_EQ(Migrator::appliedMigrations(db), std::vector<std::string>{"recents_v1"});
  });
}

TEST_F(RecentsSchemaTest, OneRowPerUserProductAndItem) {
  // Each of these differs from the first in only one of user or app, so all three go in.
  insert("u1", "lumtara", "e");
  insert("u1", "gravellion", "e");
  insert("u2", "lumtara", "e");
  // Repeating the first key must be refused with the extended unique-constraint code; reaching
  // FAIL would mean the duplicate row was stored.
  try {
    insert("u1", "lumtara", "e");
    FAIL() << "a second row for one item";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
}

TEST_F(RecentsSchemaTest, RowNumbersAreNeverReused) {
  insert("u", "lumtara", "a");
  auto last = insert("u", "lumtara", "b");
  // Deleting every row empties the table. Without AUTOINCREMENT, SQLite could hand out a low rowid
  // again, so a larger number shows that the highest rowid ever used is remembered.
  pool.write([](Connection& db) { db.execute("DELETE FROM recents"); });
  EXPECT_GT(insert("u", "lumtara", "c"), last);
}

}  // namespace
