#include "QuorlinAgent/app/AgentMigrations.h"

#include "QuorlinAgent/gravellion/GravellionSchema.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/lumtara/LumtaraSchema.h"
#include "QuorlinAgent/recents/RecentsSchema.h"

namespace quorlin::app {

using platform::sqlite::Migration;

std::vector<Migration> agentMigrations() {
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
      {sheets::kV3ListingIndex, sheets::v3ListingIndex},
  };
}

store::SchemaVersion agentSchemaVersion() {
  // Nine: agents without the listing index (the tenth step) keep writing the file as before,
  // and SQLite keeps the index up to date for them.
  constexpr int kCompatibleVersion = 9;
  return {static_cast<int>(agentMigrations().size()), kCompatibleVersion};
}

}  // namespace quorlin::app
