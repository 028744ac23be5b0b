#include "QuorlinAgent/platform/sqlite/Migrator.h"

#include <algorithm>

namespace quorlin::platform::sqlite {
namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// PRAGMA foreign_keys is a no-op inside a transaction, so it is switched off before BEGIN and
// back on after the transaction has ended, whichever way it ended.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Connection& db) : db_(db) { db_.exec("PRAGMA foreign_keys = OFF"); }
  ~ForeignKeysOff() {
    db_.rollbackQuietly();
    sqlite3_exec(db_.handle(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Connection& db_;
};

void checkForeignKeys(Connection& db) {
  auto check = db.prepare("PRAGMA foreign_key_check");
  if (!check.step()) return;
  auto table = check.column<std::string>(0);
  auto parent = check.column<std::string>(2);
  throw layerError(SQLITE_CONSTRAINT_FOREIGNKEY,
                   "FOREIGN KEY constraint failed: a row of " + table + " refers to a missing row of " + parent);
}

}  // namespace

Migrator::Migrator(std::vector<Migration> migrations) {
  for (auto& migration : migrations) registerMigration(std::move(migration.name), std::move(migration.body));
}

void Migrator::registerMigration(std::string name, std::function<void(Connection&)> body) {
  bool taken = std::any_of(migrations_.begin(), migrations_.end(),
                           [&](const Migration& migration) { return migration.name == name; });
  if (taken) throw layerError(SQLITE_MISUSE, "the migration " + name + " is registered twice");
  migrations_.push_back({std::move(name), std::move(body)});
}

std::vector<std::string> Migrator::appliedMigrations(Connection& db) {
  auto exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'agent_migrations'");
  if (!exists.step()) return {};
  std::vector<std::string> names;
  auto select = db.prepare("SELECT name FROM agent_migrations ORDER BY rowid");
  while (select.step()) names.push_back(select.column<std::string>(0));
  return names;
}

void Migrator::migrate(ConnectionPool& pool) const {
  pool.writeWithoutTransaction([&](Connection& db) {
    // A file that is up to date costs no write lock.
    auto applied = appliedMigrations(db);
    bool pending = std::any_of(migrations_.begin(), migrations_.end(),
                               [&](const Migration& migration) { return !contains(applied, migration.name); });
    if (!pending) return;

    db.exec("BEGIN IMMEDIATE");
    try {
      db.exec("CREATE TABLE IF NOT EXISTS agent_migrations (name TEXT PRIMARY KEY, applied_at DATETIME NOT NULL)");
      db.exec("COMMIT");
    } catch (...) {
      db.rollbackQuietly();
      throw;
    }
    for (const auto& migration : migrations_) {
      if (!contains(applied, migration.name)) apply(db, migration);
    }
  });
}

void Migrator::apply(Connection& db, const Migration& migration) const {
  ForeignKeysOff foreignKeysOff(db);
  db.exec("BEGIN IMMEDIATE");
  // Only now, holding the file's write lock, is the list of applied names final: another pool
  // or process may have applied this migration while we waited.
  if (contains(appliedMigrations(db), migration.name)) {
    db.exec("COMMIT");
    return;
  }
  migration.body(db);
  checkForeignKeys(db);
  db.execute("INSERT INTO agent_migrations (name, applied_at) VALUES (?, ?)", migration.name, systemNow());
  db.exec("COMMIT");
}

}  // namespace quorlin::platform::sqlite
