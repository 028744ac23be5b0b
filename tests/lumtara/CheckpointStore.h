/*
 * Opens an AgentStore in the given folder with only the explicit-checkpoint-queue and
 * save-cancellation migrations, so checkpoint tests run on those tables alone.
 */
#pragma once

#include <filesystem>

#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::lumtara::testing {

// A store holding the four checkpoint tables only.
inline store::AgentStore checkpointStore(const std::filesystem::path& folder) {
  using namespace LumtaraCheckpointSchema;
  return store::AgentStore(folder, {{kV5ExplicitCheckpointQueue, v5ExplicitCheckpointQueue},
                                    {kV6ProjectSaveCancellation, v6ProjectSaveCancellation}});
}

}  // namespace quorlin::lumtara::testing
