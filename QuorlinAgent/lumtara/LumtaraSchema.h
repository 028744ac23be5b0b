#pragma once

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"

namespace quorlin::lumtara {

// The migrations of the table lumtara_projects. Their names are part of the database file's
// format; the agent store lists them third to sixth among its migrations.
namespace LumtaraSchema {

inline constexpr const char* kV1 = "lumtara_v1";
inline constexpr const char* kV2RemoteVersion = "lumtara_v2_remote_version";
inline constexpr const char* kV3CanonicalIDs = "lumtara_v3_canonical_ids";
inline constexpr const char* kV4PushBlocked = "lumtara_v4_push_blocked";

// Creates lumtara_projects and its index on owner_id.
void v1(platform::sqlite::Connection& db);
// Adds remote_version.
void v2RemoteVersion(platform::sqlite::Connection& db);
// Re-keys every row under LumtaraID::canonical of its id, keeping one row per canonical id:
// the one with the longest data, the first read among equals.
void v3CanonicalIDs(platform::sqlite::Connection& db);
// Adds push_blocked_at.
void v4PushBlocked(platform::sqlite::Connection& db);

// Registers the four, in order, on a migrator other than the agent store's.
void registerIn(platform::sqlite::Migrator& migrator);

}  // namespace LumtaraSchema
}  // namespace quorlin::lumtara
