#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/sqlite/Migrator.h"
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::platform;
using namespace quorlin::platform::sqlite;

namespace {

using quorlin::testing::countRows;

class MigratorTest : public ::testing::Test {
 protected:
  // The names Migrator has recorded as applied, in the order they were applied.
  std::vector<std::string> applied() {
    return pool.read([](Connection& db) { return Migrator::appliedMigrations(db); });
  }
  std::int64_t foreignKeysSetting() {
    return pool.write([](Connection& db) { return countRows(db, "PRAGMA foreign_keys"); });
  }

  // Declared before file and pool, which are built from its path, so it must stay first.
  quorlin::testing::TemporaryFolder directory;
  std::filesystem::path file = directory.path() / "migrated.sqlite";
  ConnectionPool pool{file};
};

// Leaves one child row that refers to parent 1, so later migrations have a live reference to keep
// intact.
void createParentAndChild(Connection& db) {
  db.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  db.exec("CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id))");
  db.exec("INSERT INTO parent VALUES (1); INSERT INTO child VALUES (10, 1)");
}

TEST_F(MigratorTest, BodiesRunWithForeignKeysOffWhichComeBackOnAfterwards) {
  // Starts at -1 so that a body which never ran cannot pass as having seen 0.
  std::int64_t seenInBody = -1;
  Migrator migrator({
      {"parent_and_child", createParentAndChild},
      // Rebuilding a referenced table is only possible with enforcement off.
      {"rebuild_parent",
       [&](Connection& db) {
         seenInBody = countRows(db, "PRAGMA foreign_keys");
         db.exec("CREATE TABLE parent_new (id INTEGER PRIMARY KEY, name TEXT)");
         db.exec("INSERT INTO parent_new (id) SELECT id FROM parent");
         db.exec("DROP TABLE parent");
         db.exec("ALTER TABLE parent_new RENAME TO parent");
       }},
  });
  // The rebuild drops the parent table that child still refers to, which only works because
  // enforcement is off inside the body.
  migrator.migrate(pool);
  EXPECT_EQ(seenInBody, 0);
  EXPECT_EQ(foreignKeysSetting(), 1);
  EXPECT_EQ(applied(), (std::vector<std::string>{"parent_and_child", "rebuild_parent"}));
  // The child row survives the rebuild because parent ids are copied into the new table before the
  // old one is dropped.
  EXPECT_EQ(pool.read([](Connection& db) { return countRows(db, "SELECT count(*) FROM child"); }), 1);
}

TEST_F(MigratorTest, AForeignKeyViolationFailsTheMigrationAndKeepsNothingOfIt) {
  Migrator migrator({
      {"parent_and_child", createParentAndChild},
      {"orphan", [](Connection& db) { db.exec("INSERT INTO child VALUES (11, 99)"); }},
  });
  try {
    // The body runs with enforcement off, yet the orphan row is still caught before the migration
    // is kept.
    migrator.migrate(pool);
    FAIL() << "the orphan was committed";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), sqlite::kErrorDomain);
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  // The first migration stays recorded, so each migration is committed on its own rather than all
  // in one transaction.
  EXPECT_EQ(applied(), std::vector<std::string>{"parent_and_child"});
  EXPECT_EQ(pool.read([](Connection& db) { return countRows(db, "SELECT count(*) FROM child"); }), 1);
  EXPECT_EQ(foreignKeysSetting(), 1);
}

TEST_F(MigratorTest, AFailingBodyIsRolledBackAndRetriedByTheNextRun) {
  bool fail = true;
  Migrator migrator({
      {"first", [](Connection& db) { db.exec("CREATE TABLE first (x)"); }},
      {"second",
       [&](Connection& db) {
         db.exec("CREATE TABLE second (x)");
         if (fail) throw std::runtime_error("second failed");
       }},
      {"third", [](Connection& db) { db.exec("CREATE TABLE third (x)"); }},
  });
  // The body's own exception reaches the caller unchanged, not wrapped in an SQLite Error.
  EXPECT_THROW(migrator.migrate(pool), std::runtime_error);
  EXPECT_EQ(applied(), std::vector<std::string>{"first"});
  EXPECT_EQ(pool.read([](Connection& db) {
    // Neither table exists: second's table was rolled back and third never ran, because migration
    // stops at the first failure.
    return countRows(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('second', 'third')");
  }),
            0);
  EXPECT_EQ(foreignKeysSetting(), 1);

  fail = false;
  // This run can only succeed if first is skipped, since running its CREATE TABLE again would fail
  // on the existing table.
  migrator.migrate(pool);
  EXPECT_EQ(applied(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(MigratorTest, ANameIsRegisteredOnce) {
  Migrator migrator;
  migrator.registerMigration("only", [](Connection&) {});
  EXPECT_THROW(migrator.registerMigration("only", [](Connection&) {}), Error);
  // Duplicate names are refused by the list constructor as well as by registerMigration.
  EXPECT_THROW(Migrator({{"twice", [](Connection&) {}}, {"twice", [](Connection&) {}}}), Error);
}

TEST_F(MigratorTest, PoolsMigratingOneFileAtOnceRunEachMigrationOnce) {
  constexpr int kPools = 6;
  std::array<std::atomic<int>, 3> runs{};
  // Each body adds one to its own counter before running its SQL, so any run of a body is counted,
  // including one whose transaction is later undone.
  auto counted = [&](int index, const char* sql) {
    return [&runs, index, sql](Connection& db) {
      ++runs[index];
      db.exec(sql);
    };
  };
  Migrator migrator({
      {"a", counted(0, "CREATE TABLE a (x)")},
      {"b", counted(1, "CREATE TABLE b (x)")},
      {"c", counted(2, "CREATE TABLE c (x)")},
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kPools);
  for (int i = 0; i < kPools; ++i)
    threads.emplace_back([&] {
      try {
        // Each thread opens its own pool on the same file, so the pools must coordinate through
        // the database itself.
        ConnectionPool own(file);
        migrator.migrate(own);
      } catch (const std::exception& error) {
        // Counted as well as reported, so the failure check at the end does not depend only on
        // gtest's per-thread reporting.
        ++failures;
        ADD_FAILURE() << error.what();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Every body ran exactly once across all six pools.
  for (auto& count : runs) EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(applied(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
