/*
 * Creates the recents table and its indexes as the migration named recents_v1, and registers that
 * step on a given migrator.
 */
#include "QuorlinAgent/recents/RecentsSchema.h"

namespace quorlin::recents::RecentsSchema {

void v1(platform::sqlite::Connection& db) {
  // AUTOINCREMENT: a row number is never handed out twice, even after clear.
  db.exec(
      "CREATE TABLE recents (\n"
      "  rowid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  user_id TEXT NOT NULL,\n"
      "  app TEXT NOT NULL,\n"
      "  entity_id TEXT NOT NULL,\n"
      "  opened_at DATETIME NOT NULL,\n"
      "  UNIQUE (user_id, app, entity_id)\n"
      ")");
  // The unique key in the table is what touch's ON CONFLICT targets, and the (user_id, opened_at)
  // index below matches list's filter on the user and its newest-first order.
  db.exec("CREATE INDEX recents_on_user_id ON recents(user_id)");
  db.exec("CREATE INDEX idx_recents_user_opened ON recents(user_id, opened_at)");
}

void registerIn(platform::sqlite::Migrator& migrator) { migrator.registerMigration(kV1, v1); }

}  // namespace quorlin::recents::RecentsSchema
