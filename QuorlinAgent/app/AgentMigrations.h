#pragma once

#include <vector>

#include "QuorlinAgent/platform/sqlite/Migrator.h"
#include "QuorlinAgent/store/SchemaVersion.h"

namespace quorlin::app {

// The ten migrations of the agent's schema, in the order they must run. The products own
// their bodies; the order lives here because it spans products and is part of the file format.
std::vector<platform::sqlite::Migration> agentMigrations();

// The schema this build writes: its version counts the migrations above, so each appended one
// raises it. The compatible version is the lowest schema whose agents still write the file
// safely; raise it to the new count with a migration that older agents would damage.
store::SchemaVersion agentSchemaVersion();

}  // namespace quorlin::app
