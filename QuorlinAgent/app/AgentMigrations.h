#pragma once

#include <vector>

#include "QuorlinAgent/platform/sqlite/Migrator.h"

namespace quorlin::app {

// The ten migrations of the agent's schema, in the order they must run. The products own
// their bodies; the order lives here because it spans products and is part of the file format.
std::vector<platform::sqlite::Migration> agentMigrations();

}  // namespace quorlin::app
