#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/lumtara/LumtaraVisionProviders.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::lumtara {

// The MCP tool module of the previsualisation product, namespace "lumtara": the twenty-five
// tools in registration order, read tools first, then scene authoring, cue authoring, the
// diagram ingest with the planned tools, and the two meta tools. Built by each bring-up of the
// MCP surface over the opened store, the new registry and the local AI registry (possibly none).
class LumtaraToolModule : public mcp::ToolModule {
 public:
  // Over `queries`, whose clock and store change poster every tool uses.
  LumtaraToolModule(LumtaraQueries queries, const std::shared_ptr<mcp::ToolRegistry>& registry,
                    std::shared_ptr<LumtaraVisionProviders> providers);

  std::string namespaceName() const override { return "lumtara"; }
  // Built afresh on every call; the same tools in the same order every time.
  std::vector<mcp::ToolDefinition> tools() const override;

  const store::AgentStore& store() const { return queries_.store(); }
  const std::shared_ptr<LumtaraVisionProviders>& providers() const { return providers_; }

 private:
  LumtaraQueries queries_;
  std::weak_ptr<mcp::ToolRegistry> registry_;
  std::shared_ptr<LumtaraVisionProviders> providers_;
};

}  // namespace quorlin::lumtara
