#pragma once

#include <functional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"

namespace quorlin::platform::sqlite {

// A named schema change. The name is part of the file format: a file that records it never
// runs the body again, so a name is never reused or renamed.
struct Migration {
  std::string name;
  // Runs inside the migration's transaction, with foreign keys off; throws to fail.
  std::function<void(Connection&)> body;
};

// Brings a file of any age up to the current schema by running, in list order, the migrations
// whose names the file does not record yet. Applied names live in the table
// agent_migrations (name TEXT PRIMARY KEY, applied_at DATETIME NOT NULL), which every program
// opening the shared file uses.
//
// Each migration runs in a transaction of its own that also records its name: BEGIN
// IMMEDIATE, re-read the applied names (another pool or process may have run it while we
// waited for the lock), the body with foreign keys off, PRAGMA foreign_key_check (a
// violation fails the migration), record the name, COMMIT. The first failure rolls that one
// migration back and is passed on unchanged; earlier migrations stay applied and the next
// run retries the failed one. The migrator never erases a database.
class Migrator {
 public:
  Migrator() = default;
  // Throws SQLITE_MISUSE when two migrations share a name.
  explicit Migrator(std::vector<Migration> migrations);

  // Appends a migration; throws SQLITE_MISUSE when the name is already registered.
  void registerMigration(std::string name, std::function<void(Connection&)> body);

  const std::vector<Migration>& migrations() const noexcept { return migrations_; }

  // Runs the pending migrations on the pool's writer.
  void migrate(ConnectionPool& pool) const;

  // The names recorded in `db`, in the order they were applied; empty for a file that has
  // never been migrated.
  static std::vector<std::string> appliedMigrations(Connection& db);

 private:
  void apply(Connection& db, const Migration& migration) const;

  std::vector<Migration> migrations_;
};

}  // namespace quorlin::platform::sqlite
