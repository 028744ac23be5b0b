#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::gravellion {

class GravellionAttachmentClient;
class GravellionAIListClient;

// The MCP tool module of the checklist product, namespace "gravellion". It decides which tools
// exist and in which order: the read tools, the authoring tools, the category tools and the
// import tool always; the attachment tools with an attachment client; the AI-list tools (and
// the import's archive record) with an AI-list client.
class GravellionToolModule : public mcp::ToolModule {
 public:
  // Over `queries`, whose clock and store change poster every tool uses.
  GravellionToolModule(GravellionQueries queries, std::shared_ptr<GravellionAttachmentClient> attachmentClient,
                       std::shared_ptr<GravellionAIListClient> aiListClient);

  std::string namespaceName() const override { return "gravellion"; }
  // Built afresh on every call; the same tools in the same order every time.
  std::vector<mcp::ToolDefinition> tools() const override;

  const store::AgentStore& store() const { return queries_.store(); }
  const std::shared_ptr<GravellionAttachmentClient>& attachmentClient() const { return attachmentClient_; }
  const std::shared_ptr<GravellionAIListClient>& aiListClient() const { return aiListClient_; }

 private:
  GravellionQueries queries_;
  std::shared_ptr<GravellionAttachmentClient> attachmentClient_;
  std::shared_ptr<GravellionAIListClient> aiListClient_;
};

}  // namespace quorlin::gravellion
