#include <gtest/gtest.h>

#include "LumtaraStoreFixture.h"
#include "QuorlinAgent/lumtara/LumtaraToolModule.h"
#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/platform/Json.h"
#include "mcp/PermissiveToolCall.h"
#include "support/ArgumentCases.h"
#include "support/GoldenFile.h"
#include "support/TestDatabase.h"

namespace quorlin::lumtara::testing {
namespace {

class LumtaraToolModuleTest : public LumtaraStoreFixture {};

// The names, texts and schemas clients read are the golden file's, word for word, in registration
// order; without local AI every tool is still there.
TEST_F(LumtaraToolModuleTest, ToolsListIsTheGoldenFile) {
  LumtaraToolModule module(queries, registry, nullptr);
  EXPECT_EQ(module.namespaceName(), "lumtara");
  Json list = {{"tools", Json::array()}};
  for (const auto& tool : module.tools()) {
    list["tools"].push_back(
        {{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}});
    EXPECT_FALSE(tool.adminAccess) << tool.name;
  }
  EXPECT_EQ(list["tools"].size(), 25u);
  EXPECT_EQ(platform::writeJson(list),
            quorlin::testing::goldenJson(QUORLIN_SOURCE_DIR "/tests/lumtara/tools-list.json"));
}

// Every tool: each required argument missing, each of another type and each enum value outside
// the enum is refused naming the argument, and nothing is stored.
TEST_F(LumtaraToolModuleTest, ArgumentsOutsideTheSchemaAreRefusedAndStoreNothing) {
  putScene("scene-1", {{"shapes", Json::array({{{"id", "shape-1"}, {"kind", "wall"}}})}});
  auto registry = std::make_shared<mcp::ToolRegistry>();
  registry->registerModule(std::make_shared<LumtaraToolModule>(queries, registry, nullptr));
  auto call = quorlin::testing::permissiveToolCall(registry, "owner");
  const Json known = {{"sceneId", "scene-1"},        {"projectId", "scene-1"}, {"shapeId", "shape-1"},
                      {"shape", {{"kind", "wall"}}}, {"patch", {{"x", 1}}},    {"ops", Json::array()}};
  const std::vector<quorlin::testing::NamedRefusal> named = {
      {"lumtara_set_workflow_stage",
       {{"sceneId", "scene-1"}, {"stage", "Dailies"}},
       R"(stage: expected one of "Location", "Blocking", "Camera", "Lighting", "Export", got "Dailies")"},
      {"lumtara_bulk_apply",
       {{"sceneId", "scene-1"}, {"ops", Json::array({"delete"})}},
       "ops[0]: expected object, got string"},
      {"lumtara_get_scene", {{"sceneId", nullptr}}, "sceneId: expected string, got null"},
  };
  quorlin::testing::expectArgumentRefusals(quorlin::testing::declaredTools(registry->allTools()), known, named,
                                           mcp::JSONRPCErrorCode::invalidParams, call, store.dbWriter());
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
