#pragma once

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"

namespace quorlin::recents {

// The migration of the table recents; the agent store lists it last among its migrations.
namespace RecentsSchema {

inline constexpr const char* kV1 = "recents_v1";

// Creates recents with its unique key (user_id, app, entity_id) and the indexes
// recents_on_user_id and idx_recents_user_opened.
void v1(platform::sqlite::Connection& db);

// Registers it on a migrator other than the agent store's.
void registerIn(platform::sqlite::Migrator& migrator);

}  // namespace RecentsSchema
}  // namespace quorlin::recents
