#include <gtest/gtest.h>

#include "LumtaraStoreFixture.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara::testing {
namespace {

// The texts MCP clients read, word for word, in registration order.
struct ToolText {
  const char* name;
  const char* description;
  const char* schema;
};

const ToolText kTools[] = {
    {"lumtara_list_projects",
     "List Lumtara projects in the LOCAL agent store for the signed-in user. This is the on-device cache, not a live "
     "lumtara.quorlin.com query: it includes projects only ever authored locally, and each entry reports whether it "
     "has been synced. Newest first; pass `limit` to cap the result.",
     R"({"type": "object", "properties": {"limit": {"type": "integer", "minimum": 1, "default": 50,
         "description": "Max projects to return (newest first)."}}})"},
    {"lumtara_list_scenes", "List scenes inside a Lumtara project. v1: one scene per project row.",
     R"({"type": "object", "properties": {"projectId": {"type": "string"}}, "required": ["projectId"]})"},
    {"lumtara_get_scene", "Fetch a full scene snapshot (shapes, folders, cues).",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}}, "required": ["sceneId"]})"},
    {"lumtara_list_shapes", "List shapes in a scene; optional kind / layerId filters (AND).",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "kind": {"type": "string"},
         "layerId": {"type": "string"}}, "required": ["sceneId"]})"},
    {"lumtara_get_shape", "Fetch one shape by id from a scene.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "shapeId": {"type": "string"}},
         "required": ["sceneId", "shapeId"]})"},
    {"lumtara_get_cue", "Fetch one cue's keyframe body by cueId.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "cueId": {"type": "string"}},
         "required": ["sceneId", "cueId"]})"},
    {"lumtara_list_shots", "List shot folders in a scene.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}}, "required": ["sceneId"]})"},
    {"lumtara_list_cues", "List cues; optional shotId filter.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "shotId": {"type": "string"}},
         "required": ["sceneId"]})"},
    {"lumtara_create_scene",
     "Create a scene. Writes to the local agent store first, then uploads to the signed-in user's Lumtara account "
     "within about a minute \u2014 it will appear on lumtara.quorlin.com under this same id. `synced: false` in the "
     "result means \"not uploaded YET\", not \"local only\". `locationId` groups scenes under one Location for the "
     "editor's scope cascade.",
     R"({"type": "object", "properties": {"projectId": {"type": "string"}, "name": {"type": "string"},
         "locationId": {"type": "string", "description": "Groups scenes sharing a physical location; required for Location-scoped overrides to resolve."},
         "sceneNumber": {"type": "string"}, "intExt": {"type": "string", "enum": ["INT.", "EXT.", "INT./EXT."]},
         "timeOfDay": {"type": "string"}}, "required": ["projectId"]})"},
    {"lumtara_create_shape", "Append one shape to a scene.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "shape": {"type": "object"}},
         "required": ["sceneId", "shape"]})"},
    {"lumtara_update_shape", "Shallow-merge a patch into one shape.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "shapeId": {"type": "string"},
         "patch": {"type": "object"}}, "required": ["sceneId", "shapeId", "patch"]})"},
    {"lumtara_delete_shape", "Remove one shape from the scene.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "shapeId": {"type": "string"}},
         "required": ["sceneId", "shapeId"]})"},
    {"lumtara_bulk_apply", "Apply a sequence of shape ops (create/update/delete).",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "ops": {"type": "array"}},
         "required": ["sceneId", "ops"]})"},
    {"lumtara_create_shot", "Create a shot folder (kind=shot).",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "name": {"type": "string"},
         "parentFolderId": {"type": ["string", "null"]}, "color": {"type": "string"}}, "required": ["sceneId"]})"},
    {"lumtara_create_cue", "Create a cue (kind=cue) parented to a shot.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "parentFolderId": {"type": "string"},
         "name": {"type": "string"}, "atSeconds": {"type": "number"}, "color": {"type": "string"},
         "cueId": {"type": "string"}}, "required": ["sceneId", "parentFolderId"]})"},
    {"lumtara_upsert_keyframe", "Write/replace one shape's keyframe at a cue.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "cueId": {"type": "string"},
         "shapeId": {"type": "string"}, "keyframe": {"type": "object"}},
         "required": ["sceneId", "cueId", "shapeId", "keyframe"]})"},
    {"lumtara_retime_cue", "Move a cue along the timeline (atSeconds patch on the folder).",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "cueId": {"type": "string"},
         "atSeconds": {"type": "number"}}, "required": ["sceneId", "cueId", "atSeconds"]})"},
    {"lumtara_list_snapshots", "Phase-1 stub: snapshot history lands in T2.5 when the lumtara_snapshots table ships.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "limit": {"type": "integer"}},
         "required": ["sceneId"]})"},
    {"lumtara_rollback_snapshot", "Phase-1 stub: rollback waits for the snapshots table (T2.5).",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "versionId": {"type": "integer"}},
         "required": ["sceneId", "versionId"]})"},
    {"lumtara_ingest_diagram",
     "Run vision analysis on a blocking diagram image. Returns the model's raw text response and the provider that "
     "answered.",
     R"({"type": "object", "properties": {"projectId": {"type": "string"}, "imageBase64": {"type": "string"},
         "mimeType": {"type": "string"}, "prompt": {"type": "string"}, "mode": {"type": "string"}},
         "required": ["projectId", "imageBase64"]})"},
    {"lumtara_ingest_script", "Phase-1 stub: script-to-plan ingest mirrors the Node Phase-1 stub. Phase 4 backs it.",
     R"({"type": "object", "properties": {"projectId": {"type": "string"}, "scriptText": {"type": "string"},
         "scriptUrl": {"type": "string"}}, "required": ["projectId"]})"},
    {"lumtara_propose_lighting_plan", "Phase-1 stub: lighting-planner agent runs in Phase 4.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "hints": {"type": "string"}},
         "required": ["sceneId"]})"},
    {"lumtara_propose_shotlist", "Phase-1 stub: shotlist synthesis runs in Phase 4.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"}, "scriptText": {"type": "string"},
         "hints": {"type": "string"}}})"},
    {"lumtara_set_workflow_stage",
     "Record the active Lumtara workflow stage. v1: recorded in response only; backing column TBD.",
     R"({"type": "object", "properties": {"sceneId": {"type": "string"},
         "stage": {"type": "string", "enum": ["Location", "Blocking", "Camera", "Lighting", "Export"]}},
         "required": ["sceneId", "stage"]})"},
    {"lumtara_describe_capabilities", "Self-describe: every registered tool, its description, and its namespace.",
     R"({"type": "object", "properties": {"namespace": {"type": "string",
         "enum": ["lumtara", "gravellion", "quorlin", "all"]}}})"},
};

class LumtaraToolModuleTest : public LumtaraStoreFixture {};

TEST_F(LumtaraToolModuleTest, TwentyFiveToolsWithTheirExactTextsInRegistrationOrder) {
  LumtaraToolModule module(queries, registry, nullptr);  // no local AI: every tool is still there
  EXPECT_EQ(module.namespaceName(), "lumtara");
  auto tools = module.tools();
  ASSERT_EQ(tools.size(), std::size(kTools));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, kTools[i].name);
    EXPECT_EQ(tools[i].description, kTools[i].description) << kTools[i].name;
    EXPECT_EQ(platform::writeJson(tools[i].inputSchema), platform::writeJson(Json::parse(kTools[i].schema)))
        << kTools[i].name;
    EXPECT_FALSE(tools[i].adminAccess) << kTools[i].name;
  }
}

// Another module, as the checklist's would be, to see the filter at work.
class OtherModule : public mcp::ToolModule {
 public:
  std::string namespaceName() const override { return "gravellion"; }
  std::vector<mcp::ToolDefinition> tools() const override {
    return {{"gravellion_list_sheets", "List sheets.", Json::object(), {}, {}}};
  }
};

TEST_F(LumtaraToolModuleTest, DescribeCapabilitiesFiltersTheRegistryByNamespacePrefix) {
  call("lumtara_set_workflow_stage");                         // registers the module
  registry->registerModule(std::make_shared<OtherModule>());  // registered later, still seen
  const struct {
    Json arguments;
    std::size_t count;
  } cases[] = {
      {Json::object(), 26},
      {{{"namespace", "all"}}, 26},
      {{{"namespace", 7}}, 26},
      {{{"namespace", nullptr}}, 26},
      {{{"namespace", "lumtara"}}, 25},
      {{{"namespace", "gravellion"}}, 1},
      {{{"namespace", "Lumtara"}}, 0},
      {{{"namespace", "lumtara_"}}, 0},
      {{{"namespace", ""}}, 0},
  };
  for (const auto& c : cases) {
    Json result = call("lumtara_describe_capabilities", c.arguments);
    EXPECT_EQ(result["count"], c.count) << c.arguments;
    EXPECT_EQ(result["tools"].size(), c.count) << c.arguments;
  }
  Json lumtara = call("lumtara_describe_capabilities", {{"namespace", "lumtara"}});
  EXPECT_EQ(lumtara["tools"].front(), (Json{{"name", "lumtara_bulk_apply"},
                                            {"description", "Apply a sequence of shape ops (create/update/delete)."}}));
  EXPECT_EQ(lumtara["tools"].back()["name"], "lumtara_upsert_keyframe");
  Json all = call("lumtara_describe_capabilities");
  EXPECT_EQ(all["tools"].front()["name"], "gravellion_list_sheets");  // by name, across modules
}

TEST_F(LumtaraToolModuleTest, SetWorkflowStageEchoesWhateverItIsGiven) {
  const std::string message = "Stage recorded in MCP response; persistence column lands in a follow-up.";
  EXPECT_EQ(call("lumtara_set_workflow_stage"),
            (Json{{"sceneId", ""}, {"stage", ""}, {"applied", false}, {"message", message}}));
  EXPECT_EQ(call("lumtara_set_workflow_stage", {{"sceneId", 12}, {"stage", "Dailies"}}),
            (Json{{"sceneId", 12}, {"stage", "Dailies"}, {"applied", false}, {"message", message}}));
}

}  // namespace
}  // namespace quorlin::lumtara::testing
