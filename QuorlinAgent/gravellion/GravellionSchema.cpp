#include "QuorlinAgent/gravellion/GravellionSchema.h"

namespace quorlin::gravellion::GravellionSchema {

void v1(platform::sqlite::Connection& db) {
  db.exec(
      "CREATE TABLE gravellion_sheets (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  owner_id TEXT NOT NULL,\n"
      "  title TEXT NOT NULL,\n"
      "  data TEXT NOT NULL,\n"
      "  created_at DATETIME NOT NULL,\n"
      "  updated_at DATETIME NOT NULL,\n"
      "  synced_at DATETIME\n"
      ")");
  db.exec("CREATE INDEX gravellion_sheets_on_owner_id ON gravellion_sheets(owner_id)");
}

void v2RemoteID(platform::sqlite::Connection& db) {
  db.exec("ALTER TABLE gravellion_sheets ADD COLUMN remote_id INTEGER");
  db.exec("ALTER TABLE gravellion_sheets ADD COLUMN push_blocked_at DATETIME");
  // Sheets first seen in the web service's list carry the server's numeric id as their id.
  db.execute(
      "UPDATE gravellion_sheets\n"
      "SET remote_id = CAST(id AS INTEGER)\n"
      "WHERE remote_id IS NULL AND id <> '' AND id NOT GLOB '*[^0-9]*'");
}

void v3ListingIndex(platform::sqlite::Connection& db) {
  // Each row's document, often hundreds of kilobytes, lies before updated_at, so reading the date
  // from the row walks the document's whole chain of overflow pages. The index holds the
  // listing's columns itself. It is a plain index, kept by SQLite on every write of every program
  // that shares the file, also of agents that know nothing of it; IF NOT EXISTS lets a file
  // that has it under this name, however it came by it, record the step.
  db.exec(
      "CREATE INDEX IF NOT EXISTS gravellion_sheets_on_owner_id_updated_at\n"
      "ON gravellion_sheets(owner_id, updated_at, id, title)");
}

void registerIn(platform::sqlite::Migrator& migrator) {
  migrator.registerMigration(kV1, v1);
  migrator.registerMigration(kV2RemoteID, v2RemoteID);
  migrator.registerMigration(kV3ListingIndex, v3ListingIndex);
}

}  // namespace quorlin::gravellion::GravellionSchema
