/*
 * Checks the migrations that GravellionSchema registers on a Migrator, run against a new SQLite
 * file in a temporary folder. The tests cover the resulting columns, indexes and recorded step
 * names, and the filling of remote_id for rows made before that column existed. They also check
 * that the listing-index step succeeds on a file that already has the index. Tests that need a
 * state between steps register the earlier steps on their own Migrator and run it first; migrate()
 * then applies the steps that remain.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionSchema.h"
#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::gravellion;
using namespace quorlin::platform;
using namespace quorlin::platform::sqlite;
using quorlin::testing::ColumnShape;
using quorlin::testing::IndexShape;

namespace {

class GravellionSchemaTest : public ::testing::Test {
 protected:
  void migrate() {
    Migrator migrator;
    GravellionSchema::registerIn(migrator);
    migrator.migrate(pool);
  }
  // Only the id varies between rows, and only columns present since the first step are used, so
  // the insert also works before later steps.
  void insertSheet(const std::string& id) {
    pool.write([&](Connection& db) {
      db.execute(
          "INSERT INTO gravellion_sheets (id, owner_id, title, data, created_at, updated_at) "
          "VALUES (?, 'owner', 'title', '{}', ?, ?)",
          id, systemNow(), systemNow());
    });
  }

  quorlin::testing::TemporaryFolder directory;
  // gtest builds a new fixture for each test, so each test gets its own database file.
  ConnectionPool pool{directory.path() / "sheets.sqlite"};
};

TEST_F(GravellionSchemaTest, TheMigrationsGiveTheTableItsNineColumnsAndIndexes) {
  migrate();
  pool.read([](Connection& db) {
    const std::vector<ColumnShape> columns = {
        {"id", "TEXT", false, std::nullopt, 1},
        {"owner_id", "TEXT", true, std::nullopt, 0},
        {"title", "TEXT", true, std::nullopt, 0},
        {"data", "TEXT", true, std::nullopt, 0},
        {"created_at", "DATETIME", true, std::nullopt, 0},
        {"updated_at", "DATETIME", true, std::nullopt, 0},
        {"synced_at", "DATETIME", false, std::nullopt, 0},
        {"remote_id", "INTEGER", false, std::nullopt, 0},
        {"push_blocked_at", "DATETIME", false, std::nullopt, 0},
    };
    EXPECT_EQ(quorlin::testing::columnsOf(db, "gravellion_sheets"), columns);
    // The listing index holds owner_id and updated_at, then id and title, which are the columns
    // the sheet listing filters on, sorts by and answers with.
    const std::vector<IndexShape> indexes = {
        {"gravellion_sheets_on_owner_id", false, {"owner_id"}},
        {"gravellion_sheets_on_owner_id_updated_at", false, {"owner_id", "updated_at", "id", "title"}},
        {"sqlite_autoindex_gravellion_sheets_1", true, {"id"}},  // the primary key's
    };
    EXPECT_EQ(quorlin::testing::indexesOf(db, "gravellion_sheets"), indexes);
    // Step names are returned in the order the steps were applied.
    EXPECT_EQ(Migrator::appliedMigrations(db),
              (std::vector<std::string>{"gravellion_v1", "gravellion_v2_remote_id", "gravellion_v3_listing_index"}));
  });
}

TEST_F(GravellionSchemaTest, BackFillTakesOnlyIdsMadeOfDigitsAsTheServerId) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> remoteID;
  };
  // Only non-empty ids made entirely of ASCII digits become a remote_id, read as a decimal number,
  // so "007" gives 7. Any sign, space, point, letter or other character leaves it NULL.
  const std::vector<Case> cases = {
      {"12345", 12345},
      {"007", 7},
      {"0", 0},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1.5", std::nullopt},
      {"\xD9\xA1\xD9\xA2", std::nullopt},  // Arabic-Indic digits are not ASCII digits
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", std::nullopt},
  };
  // Only the first step runs here, so the rows already exist when the remote_id step runs inside
  // migrate().
  Migrator first;
  first.registerMigration(GravellionSchema::kV1, GravellionSchema::v1);
  first.migrate(pool);
  for (const auto& c : cases) insertSheet(c.id);
  migrate();

  pool.read([&](Connection& db) {
    auto select = db.prepare("SELECT remote_id FROM gravellion_sheets WHERE id = ?");
    for (const auto& c : cases) {
      // The statement is reset before each new binding so that it can be stepped again.
      select.reset();
      select.bind(1, c.id);
      ASSERT_TRUE(select.step()) << c.id;
      EXPECT_EQ(select.column<std::optional<std::int64_t>>(0), c.remoteID) << '"' << c.id << '"';
    }
  });
}

TEST_F(GravellionSchemaTest, TheListingIndexStepAcceptsAFileThatAlreadyHasTheIndex) {
  // Another program sharing the file may have made it before this agent records the step.
  Migrator first;
  first.registerMigration(GravellionSchema::kV1, GravellionSchema::v1);
  first.registerMigration(GravellionSchema::kV2RemoteID, GravellionSchema::v2RemoteID);
  first.migrate(pool);
  // The index is created directly, the way the step would create it, but the step is not recorded.
  pool.write([](Connection& db) { GravellionSchema::v3ListingIndex(db); });
  migrate();
  pool.read([](Connection& db) {
    // migrate() must still record the step without failing, and it must not add a second index.
    // The count of three is the two named indexes plus the primary key's.
    EXPECT_EQ(Migrator::appliedMigrations(db).back(), GravellionSchema::kV3ListingIndex);
    EXPECT_EQ(quorlin::testing::indexesOf(db, "gravellion_sheets").size(), 3u);
  });
}

}  // namespace
