#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/lumtara/LumtaraVisionProviders.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::lumtara {

// Six Lumtara tools that touch no scene: lumtara_ingest_diagram, which hands a blocking
// diagram to the local AI vision provider and returns the model's raw text, and five planned
// tools that answer "phase1_stub" to every call. No state; handlers run on worker threads.
class LumtaraStubTools {
 public:
  // The planned tools' arguments: once the required ones are there, any value of any member is
  // taken, and only the scene id of lumtara_list_snapshots is looked at (echoed as it came).
  struct SnapshotsArguments {
    platform::Json sceneId;
    platform::Json limit;
    static mcp::ArgumentFields<SnapshotsArguments> argumentFields();
  };
  struct RollbackArguments {
    platform::Json sceneId;
    platform::Json versionId;
    static mcp::ArgumentFields<RollbackArguments> argumentFields();
  };
  struct ScriptArguments {
    platform::Json projectId;
    platform::Json scriptText;
    platform::Json scriptUrl;
    static mcp::ArgumentFields<ScriptArguments> argumentFields();
  };
  struct LightingArguments {
    platform::Json sceneId;
    platform::Json hints;
    static mcp::ArgumentFields<LightingArguments> argumentFields();
  };
  struct ShotlistArguments {
    platform::Json sceneId;
    platform::Json scriptText;
    platform::Json hints;
    static mcp::ArgumentFields<ShotlistArguments> argumentFields();
  };
  // The ingest's: the project id and image reach the tool whatever they are, for it to refuse in
  // its own words; a mime type or prompt that is no text is the default; the mode is not read.
  struct DiagramArguments {
    mcp::Given<std::string> projectId;
    mcp::Given<std::string> imageBase64;
    std::string mimeType = "image/jpeg";
    std::string prompt = LumtaraTexts::defaultDiagramPrompt;
    platform::Json mode;
    static mcp::ArgumentFields<DiagramArguments> argumentFields();
  };

  // `providers` may be null: the ingest then answers "no_provider".
  explicit LumtaraStubTools(std::shared_ptr<LumtaraVisionProviders> providers, platform::Now now = platform::systemNow)
      : providers_(std::move(providers)), now_(std::move(now)) {}

  // lumtara_list_snapshots, _rollback_snapshot, _ingest_diagram, _ingest_script,
  // _propose_lighting_plan, _propose_shotlist.
  std::vector<mcp::ToolDefinition> all() const;

  // The handler of a planned tool: {"status": "phase1_stub", "message": message} plus the keys
  // `extra` gives for the call's arguments. Never fails.
  template <class Arguments>
  using Extra = std::function<platform::Json(const Arguments& arguments)>;
  template <class Arguments>
  static auto stubHandler(std::string message, Extra<Arguments> extra) {
    return [message = std::move(message), extra = std::move(extra)](const Arguments& arguments, const mcp::Identity&) {
      platform::Json result = {{"status", "phase1_stub"}, {"message", message}};
      platform::Json extraKeys = extra ? extra(arguments) : platform::Json::object();
      for (auto& [key, value] : extraKeys.items()) result[key] = value;
      return result;
    };
  }

  // Throws the argument error when the project id is no text or the image no strict base64;
  // every other outcome is a result ("ok", "no_provider" or "error").
  platform::Json ingestDiagram(const DiagramArguments& arguments) const;

 private:
  std::shared_ptr<LumtaraVisionProviders> providers_;
  platform::Now now_;
};

}  // namespace quorlin::lumtara
