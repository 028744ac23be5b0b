/*
 * Gathers the twenty-five Lumtara tools by building each family of tools over the module's shared
 * parts and concatenating their lists.
 */
#include "QuorlinAgent/lumtara/LumtaraToolModule.h"

#include "QuorlinAgent/lumtara/LumtaraCueAuthoringTools.h"
#include "QuorlinAgent/lumtara/LumtaraMetaTools.h"
#include "QuorlinAgent/lumtara/LumtaraReadTools.h"
#include "QuorlinAgent/lumtara/LumtaraSceneAuthoringTools.h"
#include "QuorlinAgent/lumtara/LumtaraStubTools.h"

namespace quorlin::lumtara {

namespace {

void append(std::vector<mcp::ToolDefinition>& tools, std::vector<mcp::ToolDefinition> more) {
  for (auto& tool : more) tools.push_back(std::move(tool));
}

}  // namespace

// The registry is kept as a weak_ptr, so the module does not keep the registry alive.
LumtaraToolModule::LumtaraToolModule(LumtaraQueries queries, const std::shared_ptr<mcp::ToolRegistry>& registry,
                                     std::shared_ptr<LumtaraVisionProviders> providers)
    : queries_(std::move(queries)), registry_(registry), providers_(std::move(providers)) {}

std::vector<mcp::ToolDefinition> LumtaraToolModule::tools() const {
  std::vector<mcp::ToolDefinition> tools = LumtaraReadTools(queries_).all();
  append(tools, LumtaraSceneAuthoringTools(queries_).all());
  append(tools, LumtaraCueAuthoringTools(queries_).all());
  // The clock lambda holds its own copy of the queries, so the ingest reads the same clock as the
  // store-backed tools even after this call returns.
  append(tools, LumtaraStubTools(providers_, [queries = queries_] { return queries.now(); }).all());
  // The meta tools get the weak registry pointer.
  append(tools, LumtaraMetaTools(registry_).all());
  return tools;
}

}  // namespace quorlin::lumtara
