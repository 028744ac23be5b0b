#pragma once

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"

namespace quorlin::gravellion {

// The migrations of the table gravellion_sheets. Their names are part of the database file's
// format; the agent store lists the first two as the first of its migrations, and the third after
// those of the other products.
namespace GravellionSchema {

inline constexpr const char* kV1 = "gravellion_v1";
inline constexpr const char* kV2RemoteID = "gravellion_v2_remote_id";
inline constexpr const char* kV3ListingIndex = "gravellion_v3_listing_index";

// Creates gravellion_sheets and its index on owner_id.
void v1(platform::sqlite::Connection& db);
// Adds remote_id and push_blocked_at, and takes the server id of a sheet whose local id is
// that server id (a non-empty string of ASCII digits) into remote_id.
void v2RemoteID(platform::sqlite::Connection& db);

// Adds the index gravellion_sheets_on_owner_id_updated_at on (owner_id, updated_at, id, title),
// from which an owner's listing is read, in order, without visiting the rows.
void v3ListingIndex(platform::sqlite::Connection& db);

// Registers the three, in order, on a migrator other than the agent store's.
void registerIn(platform::sqlite::Migrator& migrator);

}  // namespace GravellionSchema
}  // namespace quorlin::gravellion
