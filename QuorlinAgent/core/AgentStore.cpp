/*
 * Opens the agent's single SQLite file in a directory and brings its schema up to date before the
 * store can be used. The constructor builds a connection pool on directory/kFileName, runs every
 * migration on it, and only then keeps the pool. sharedAppGroup finds the directory from an
 * app-group container ID and throws a platform::Error when the platform gives none.
 * agentMigrations lists the sheets, projects, checkpoints and recents steps in one fixed sequence.
 */
#include "QuorlinAgent/core/AgentStore.h"

#include <string>

#include "QuorlinAgent/gravellion/GravellionSchema.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/lumtara/LumtaraSchema.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/recents/RecentsSchema.h"

namespace quorlin::core {

using platform::sqlite::Migration;

AgentStore::AgentStore(const std::filesystem::path& directory) : AgentStore(directory, agentMigrations()) {}

AgentStore::AgentStore(const std::filesystem::path& directory, std::vector<Migration> migrations) {
  platform::sqlite::Migrator migrator(std::move(migrations));
  auto pool = std::make_shared<platform::sqlite::ConnectionPool>(directory / kFileName);
  migrator.migrate(*pool);
  // The pool is stored only after migrate returns. A throwing migration therefore leaves no store
  // object, and the pool is released.
  pool_ = std::move(pool);
}

AgentStore AgentStore::sharedAppGroup(std::string_view appGroupID) {
  auto container = platform::Paths::appGroupContainer(appGroupID);
  if (!container)
    throw platform::Error("AgentStore", 1, "App Group container unavailable for " + std::string(appGroupID));
  return AgentStore(*container);
}

std::vector<Migration> AgentStore::agentMigrations() {
  namespace sheets = gravellion::GravellionSchema;
  namespace projects = lumtara::LumtaraSchema;
  namespace checkpoints = lumtara::LumtaraCheckpointSchema;
  namespace recentItems = recents::RecentsSchema;
  // The order is part of the file format: later bodies build on the tables of earlier ones.
  return {
      {sheets::kV1, sheets::v1},
      {sheets::kV2RemoteID, sheets::v2RemoteID},
      {projects::kV1, projects::v1},
      {projects::kV2RemoteVersion, projects::v2RemoteVersion},
      {projects::kV3CanonicalIDs, projects::v3CanonicalIDs},
      {projects::kV4PushBlocked, projects::v4PushBlocked},
      {checkpoints::kV5ExplicitCheckpointQueue, checkpoints::v5ExplicitCheckpointQueue},
      {checkpoints::kV6ProjectSaveCancellation, checkpoints::v6ProjectSaveCancellation},
      {recentItems::kV1, recentItems::v1},
  };
}

}  // namespace quorlin::core
