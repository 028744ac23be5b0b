/*
 * Defines the checkpoint queue's two schema migrations and registers them in order on a migrator.
 * The first migration creates the queue table and the deleted-owner table. The second creates the
 * project and operation cancellation tables.
 */
#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"

namespace quorlin::lumtara::LumtaraCheckpointSchema {

// Creates both tables in the order the header states; status starts as 'pending' unless the insert
// says otherwise.
void v5ExplicitCheckpointQueue(platform::sqlite::Connection& db) {
  // An operation id is unique per owner only, hence the two-column key.
  db.exec(
      "CREATE TABLE lumtara_checkpoint_queue (\n"
      "  operation_id TEXT NOT NULL,\n"
      "  owner_id TEXT NOT NULL,\n"
      "  project_id TEXT NOT NULL,\n"
      "  payload BLOB NOT NULL,\n"
      "  payload_hash TEXT NOT NULL,\n"
      "  status TEXT NOT NULL DEFAULT 'pending',\n"
      "  receipt BLOB,\n"
      "  created_at DATETIME NOT NULL,\n"
      "  PRIMARY KEY (owner_id, operation_id)\n"
      ")");
  db.exec(
      "CREATE TABLE lumtara_checkpoint_deleted_owners (\n"
      "  owner_id TEXT PRIMARY KEY,\n"
      "  deleted_at DATETIME NOT NULL\n"
      ")");
}

// Both tables are keyed by owner_hash. restored_at may be null.
void v6ProjectSaveCancellation(platform::sqlite::Connection& db) {
  db.execute(
      "CREATE TABLE lumtara_cancelled_projects (owner_hash TEXT NOT NULL, project_id TEXT NOT NULL, "
      "restored_at DATETIME, PRIMARY KEY(owner_hash,project_id))");
  db.execute(
      "CREATE TABLE lumtara_cancelled_operations (owner_hash TEXT NOT NULL, operation_id TEXT NOT NULL, "
      "PRIMARY KEY(owner_hash,operation_id))");
}

// The order of registration is the order of creation: v5 before v6.
void registerIn(platform::sqlite::Migrator& migrator) {
  migrator.registerMigration(kV5ExplicitCheckpointQueue, v5ExplicitCheckpointQueue);
  migrator.registerMigration(kV6ProjectSaveCancellation, v6ProjectSaveCancellation);
}

}  // namespace quorlin::lumtara::LumtaraCheckpointSchema
