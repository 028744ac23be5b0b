#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraVisionProviders.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::lumtara {

// Six Lumtara tools that touch no scene: lumtara_ingest_diagram, which hands a blocking
// diagram to the local AI vision provider and returns the model's raw text, and five planned
// tools that answer "phase1_stub" to every call. No state; handlers run on worker threads.
class LumtaraStubTools {
 public:
  // `providers` may be null: the ingest then answers "no_provider".
  explicit LumtaraStubTools(std::shared_ptr<LumtaraVisionProviders> providers, platform::Now now = platform::systemNow)
      : providers_(std::move(providers)), now_(std::move(now)) {}

  // lumtara_list_snapshots, _rollback_snapshot, _ingest_diagram, _ingest_script,
  // _propose_lighting_plan, _propose_shotlist.
  std::vector<mcp::ToolDefinition> all() const;

  // The handler of a planned tool: {"status": "phase1_stub", "message": message} plus the keys
  // `extra` gives for the call's arguments. Never fails.
  using Extra = std::function<platform::Json(const platform::Json& arguments)>;
  static mcp::ToolDefinition::Handler stubHandler(std::string message, Extra extra);

  // Throws the argument error when "projectId" is no text or "imageBase64" no strict base64;
  // every other outcome is a result ("ok", "no_provider" or "error").
  platform::Json ingestDiagram(const platform::Json& arguments) const;

 private:
  std::shared_ptr<LumtaraVisionProviders> providers_;
  platform::Now now_;
};

}  // namespace quorlin::lumtara
