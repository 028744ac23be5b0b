#pragma once

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"

namespace quorlin::lumtara {

// The migrations of the explicit cloud-save queue, shared with every program of the product
// family that queues checkpoints in the same file. The agent store lists them seventh and
// eighth among its migrations.
namespace LumtaraCheckpointSchema {

inline constexpr const char* kV5ExplicitCheckpointQueue = "lumtara_v5_explicit_checkpoint_queue";
inline constexpr const char* kV6ProjectSaveCancellation = "lumtara_v6_project_save_cancellation";

// Creates lumtara_checkpoint_queue, then lumtara_checkpoint_deleted_owners.
void v5ExplicitCheckpointQueue(platform::sqlite::Connection& db);
// Creates lumtara_cancelled_projects, then lumtara_cancelled_operations.
void v6ProjectSaveCancellation(platform::sqlite::Connection& db);

// Registers both, in order, on a migrator other than the agent store's.
void registerIn(platform::sqlite::Migrator& migrator);

}  // namespace LumtaraCheckpointSchema
}  // namespace quorlin::lumtara
