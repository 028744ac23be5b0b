/*
 * Migrates a fresh database file with the checkpoint schema, then reads back the exact column
 * shapes, automatic unique indexes and applied migration names of four tables through the test
 * support helpers. It then writes to the queue table directly. This shows that its key lets one
 * operation id exist once per owner, and that an omitted status takes the declared default.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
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

TEST(LumtaraCheckpointSchema, CreatesTheFourQueueTablesWithTheirKeys) {
  quorlin::testing::TemporaryFolder directory;
  ConnectionPool pool(directory.path() / "queue.sqlite");
  Migrator migrator;
  LumtaraCheckpointSchema::registerIn(migrator);
  // Migration must run before the read below, because the shapes are taken from the live schema
  // and not from any declared text.
  migrator.migrate(pool);

  struct Table {
    const char* name;
    std::vector<ColumnShape> columns;
    std::vector<IndexShape> indexes;
  };
  // The final number in each column shape matches that column's place in the unique key listed
  // beside it, and 0 marks a column outside the key. So the queue is keyed on (owner_id,
  // operation_id).
  const Table tables[] = {
      {"lumtara_checkpoint_queue",
       {{"operation_id", "TEXT", true, std::nullopt, 2},
        {"owner_id", "TEXT", true, std::nullopt, 1},
        {"project_id", "TEXT", true, std::nullopt, 0},
        {"payload", "BLOB", true, std::nullopt, 0},
        {"payload_hash", "TEXT", true, std::nullopt, 0},
        {"status", "TEXT", true, "'pending'", 0},
        {"receipt", "BLOB", false, std::nullopt, 0},
        {"created_at", "DATETIME", true, std::nullopt, 0}},
       {{"sqlite_autoindex_lumtara_checkpoint_queue_1", true, {"owner_id", "operation_id"}}}},
      {"lumtara_checkpoint_deleted_owners",
       {{"owner_id", "TEXT", false, std::nullopt, 1}, {"deleted_at", "DATETIME", true, std::nullopt, 0}},
       {{"sqlite_autoindex_lumtara_checkpoint_deleted_owners_1", true, {"owner_id"}}}},
      {"lumtara_cancelled_projects",
       {{"owner_hash", "TEXT", true, std::nullopt, 1},
        {"project_id", "TEXT", true, std::nullopt, 2},
        {"restored_at", "DATETIME", false, std::nullopt, 0}},
       {{"sqlite_autoindex_lumtara_cancelled_projects_1", true, {"owner_hash", "project_id"}}}},
      {"lumtara_cancelled_operations",
       {{"owner_hash", "TEXT", true, std::nullopt, 1}, {"operation_id", "TEXT", true, std::nullopt, 2}},
       {{"sqlite_autoindex_lumtara_cancelled_operations_1", true, {"owner_hash", "operation_id"}}}},
  };
  pool.read([&](Connection& db) {
    for (const auto& table : tables) {
      EXPECT_EQ(quorlin::testing::columnsOf(db, table.name), table.columns) << table.name;
      EXPECT_EQ(quorlin::testing::indexesOf(db, table.name), table.indexes) << table.name;
    }
    // Compared as an ordered vector, so both names must be present and in exactly this order.
    EXPECT_EQ(Migrator::appliedMigrations(db), (std::vector<std::string>{"lumtara_v5_explicit_checkpoint_queue",
                                                                         "lumtara_v6_project_save_cancellation"}));
  });

  // One operation id may be queued by two owners, not twice by one.
  auto enqueue = [&](const char* owner) {
    // status is left out of the column list so the row takes its declared default 'pending', which
    // the count below depends on.
    pool.write([&](Connection& db) {
      db.execute(
          "INSERT INTO lumtara_checkpoint_queue (operation_id, owner_id, project_id, payload, payload_hash, "
          "created_at) "
          "VALUES ('op', ?, 'p', x'00', 'h', ?)",
          owner, systemNow());
    });
  };
  enqueue("first");
  enqueue("second");
  // Same owner and same operation id as the first call collides with the unique key, and the write
  // surfaces that as an Error.
  EXPECT_THROW(enqueue("first"), Error);
  // Counting pending rows checks two things at once: the rejected duplicate added no row, and the
  // defaulted status reads 'pending'. That leaves 2 rows, one from "first" and one from "second".
  EXPECT_EQ(pool.read([](Connection& db) {
    return quorlin::testing::countRows(db, "SELECT count(*) FROM lumtara_checkpoint_queue WHERE status = 'pending'");
  }),
            2);
}

}  // namespace
