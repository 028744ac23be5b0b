/*
 * Tests the lumtara_projects migrations. Each case builds a database at the second migration,
 * inserts rows whose ids may differ only in letter case, runs every registered migration and reads
 * the rows back ordered by id. The cases show standard UUID ids being lower-cased. Where several
 * spellings of one id exist, only the row with the longest data is kept, under the lower-case id;
 * ids that are not standard UUIDs stay as they were. A last test checks the final columns, indexes
 * and applied migration names on an empty table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraSchema.h"
#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::lumtara;
using namespace quorlin::platform;
using namespace quorlin::platform::sqlite;
using quorlin::testing::ColumnShape;
using quorlin::testing::IndexShape;

namespace {

// These are three spellings of one UUID plus an unrelated UUID that is already lower-case.
const std::string kCapital = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::string kSmall = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kMixed = "3f2504E0-4f89-11D3-9a0c-0305e82c3301";
const std::string kOther = "9b2c1f00-aaaa-4bbb-8ccc-0123456789ab";

// dataLength sets the length of the stored data text, which is made of 'x' characters; that length
// decides which twin survives.
struct Row {
  std::string id;
  std::string title;
  int dataLength;
};

using IdAndTitle = std::pair<std::string, std::string>;

// The table as it stood before the canonical-id migration, holding `rows`.
void migrateUpToRemoteVersion(ConnectionPool& pool, const std::vector<Row>& rows) {
  // Only the first two migrations run here, so rows are inserted into the table as it stood before
  // id canonicalization.
  Migrator({{LumtaraSchema::kV1, LumtaraSchema::v1}, {LumtaraSchema::kV2RemoteVersion, LumtaraSchema::v2RemoteVersion}})
      .migrate(pool);
  pool.write([&](Connection& db) {
    for (std::size_t n = 0; n < rows.size(); ++n) {
      const auto& row = rows[n];
      // Row n gets created_at n+1 hours and updated_at 2(n+1) hours after Date{}, and
      // remote_version n+1. For example, the second row is created at 2 h, updated at 4 h and has
      // version 2, so every row carries distinct, non-null values.
      auto hour = std::chrono::hours(n + 1);
      db.execute(
          "INSERT INTO lumtara_projects (id, owner_id, title, data, created_at, updated_at, remote_version) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          row.id, row.title + "-owner", row.title, std::string(std::size_t(row.dataLength), 'x'), Date{} + hour,
          Date{} + 2 * hour, n + 1);
    }
  });
}

void migrateAll(ConnectionPool& pool) {
  Migrator migrator;
  // Registers every LumtaraSchema migration; the empty-table test shows that this is four.
  LumtaraSchema::registerIn(migrator);
  migrator.migrate(pool);
}

// The query has no ORDER BY, so this returns SQLite's own read order. It tells which of several
// equally long twins is read first.
std::vector<std::string> idsInReadOrder(ConnectionPool& pool) {
  return pool.read([](Connection& db) {
    std::vector<std::string> ids;
    auto select = db.prepare("SELECT id FROM lumtara_projects");
    while (select.step()) ids.push_back(select.column<std::string>(0));
    return ids;
  });
}

// Ordering by id makes the comparison deterministic. Byte order puts "" before "My-Project" before
// the braced id, because 'M' sorts below '{'.
std::vector<IdAndTitle> rowsByID(ConnectionPool& pool) {
  return pool.read([](Connection& db) {
    std::vector<IdAndTitle> rows;
    auto select = db.prepare("SELECT id, title, owner_id, remote_version FROM lumtara_projects ORDER BY id");
    while (select.step()) {
      auto title = select.column<std::string>(1);
      // Only the id changes: a re-keyed row keeps the rest of what it held.
      EXPECT_EQ(select.column<std::string>(2), title + "-owner");
      // A re-keyed row must keep a non-null remote_version.
      EXPECT_FALSE(select.isNull(3));
      rows.emplace_back(select.column<std::string>(0), title);
    }
    return rows;
  });
}

class LumtaraSchemaTest : public ::testing::Test {
 protected:
  quorlin::testing::TemporaryFolder directory;
  // Each test gets its own temporary folder and a pool on projects.sqlite inside it.
  ConnectionPool pool{directory.path() / "projects.sqlite"};
};

TEST_F(LumtaraSchemaTest, CanonicalIDsKeepOneRowPerProjectWithTheLongestData) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::vector<IdAndTitle> expected;  // by id
  };
  // In "three spellings", the mixed row has the longest data (30), so its title survives under
  // kSmall.
  const std::vector<Case> cases = {
      {"small twin longer: the capital row goes",
       {{kCapital, "capital", 10}, {kSmall, "small", 20}},
       {{kSmall, "small"}}},
      {"capital twin longer: it takes the small id",
       {{kCapital, "capital", 20}, {kSmall, "small", 10}},
       {{kSmall, "capital"}}},
      {"a lone capital id is lower-cased", {{kCapital, "capital", 5}}, {{kSmall, "capital"}}},
      {"ids that are no standard UUID stay",
       {{"My-Project", "slug", 3}, {"{" + kCapital + "}", "braced", 3}, {"", "empty", 1}},
       {{"", "empty"}, {"My-Project", "slug"}, {"{" + kCapital + "}", "braced"}}},
      {"three spellings leave one row",
       {{kCapital, "capital", 10}, {kMixed, "mixed", 30}, {kSmall, "small", 20}},
       {{kSmall, "mixed"}}},
      {"other projects are untouched",
       {{kCapital, "capital", 20}, {kSmall, "small", 10}, {kOther, "other", 1}},
       {{kSmall, "capital"}, {kOther, "other"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own database file (case1.sqlite, case2.sqlite and so on), so no case sees
    // another's rows.
    ConnectionPool casePool(directory.path() / ("case" + std::to_string(++n) + ".sqlite"));
    migrateUpToRemoteVersion(casePool, c.rows);
    migrateAll(casePool);
    EXPECT_EQ(rowsByID(casePool), c.expected);
  }
}

TEST_F(LumtaraSchemaTest, AmongEquallyLongTwinsTheFirstReadSurvivesUnderTheCanonicalID) {
  migrateUpToRemoteVersion(pool, {{kSmall, "small", 10}, {kMixed, "mixed", 10}, {kCapital, "capital", 10}});
  // All three twins hold 10 characters, so the expected survivor is taken from the read order
  // before migrating rather than being fixed in the test.
  auto first = idsInReadOrder(pool).front();
  std::string survivor = first == kSmall ? "small" : first == kMixed ? "mixed" : "capital";
  migrateAll(pool);
  EXPECT_EQ(rowsByID(pool), (std::vector<IdAndTitle>{{kSmall, survivor}}));
}

TEST_F(LumtaraSchemaTest, TheFourMigrationsPassOnAnEmptyTableAndShapeIt) {
  migrateAll(pool);
  pool.read([](Connection& db) {
    const std::vector<ColumnShape> columns = {
        {"id", "TEXT", false, std::nullopt, 1},
        {"owner_id", "TEXT", true, std::nullopt, 0},
        {"title", "TEXT", true, std::nullopt, 0},
        {"data", "TEXT", true, std::nullopt, 0},
        {"created_at", "DATETIME", true, std::nullopt, 0},
        {"updated_at", "DATETIME", true, std::nullopt, 0},
        {"synced_at", "DATETIME", false, std::nullopt, 0},
        {"remote_version", "INTEGER", false, std::nullopt, 0},
        {"push_blocked_at", "DATETIME", false, std::nullopt, 0},
    };
    EXPECT_EQ(quorlin::testing::columnsOf(db, "lumtara_projects"), columns);
    const std::vector<IndexShape> indexes = {
        {"index_lumtara_projects_on_owner_id", false, {"owner_id"}},
        {"sqlite_autoindex_lumtara_projects_1", true, {"id"}},
    };
    // The expected indexes are the owner_id index and the automatic unique index SQLite creates
    // for id.
    EXPECT_EQ(quorlin::testing::indexesOf(db, "lumtara_projects"), indexes);
    // The names are expected in the order the migrations were applied.
    EXPECT_EQ(Migrator::appliedMigrations(db),
              (std::vector<std::string>{"lumtara_v1", "lumtara_v2_remote_version", "lumtara_v3_canonical_ids",
                                        "lumtara_v4_push_blocked"}));
  });
}

}  // namespace
