#include <gtest/gtest.h>

#include <set>
#include <string>

#include "LumtaraStoreFixture.h"
#include "QuorlinAgent/lumtara/LumtaraToolModule.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/Json.h"
#include "support/GoldenFile.h"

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

// A client that hangs up takes no answer, and its calls of these tools, which store and send
// nothing, are let go unstarted: every other tool is left as one that may change something. The
// diagram's ingest sends the picture to a vision provider.
TEST_F(LumtaraToolModuleTest, OnlyToolsThatStoreAndSendNothingAreDeclaredAsOnlyReading) {
  LumtaraToolModule module(queries, registry, nullptr);
  std::set<std::string> reading;
  for (const auto& tool : module.tools())
    if (tool.onlyReads) reading.insert(tool.name);
  EXPECT_EQ(reading,
            (std::set<std::string>{"lumtara_list_projects", "lumtara_list_scenes", "lumtara_get_scene",
                                   "lumtara_list_shapes", "lumtara_get_shape", "lumtara_get_cue", "lumtara_list_shots",
                                   "lumtara_list_cues", "lumtara_set_workflow_stage", "lumtara_describe_capabilities",
                                   "lumtara_list_snapshots", "lumtara_rollback_snapshot", "lumtara_ingest_script",
                                   "lumtara_propose_lighting_plan", "lumtara_propose_shotlist"}));
}

// Over the wire: the stage tool echoes any scene id and stage once both are there; the filter of
// describe_capabilities is any text, and anything else is "all".
TEST_F(LumtaraToolModuleTest, MetaToolsReadTheirArgumentsByTheirOwnRules) {
  const std::string message = "Stage recorded in MCP response; persistence column lands in a follow-up.";
  auto echoed = [&](Json sceneID, Json stage) {
    return Json{{"sceneId", std::move(sceneID)}, {"stage", std::move(stage)}, {"applied", false}, {"message", message}};
  };
  const Json nothing = {{"count", 0}, {"tools", Json::array()}};
  const std::vector<ArgumentRow> rows = {
      {"a number and a stage outside the enumeration",
       "lumtara_set_workflow_stage",
       {{"sceneId", 12}, {"stage", "Dailies"}},
       echoed(12, "Dailies")},
      {"a null scene and a list stage",
       "lumtara_set_workflow_stage",
       {{"sceneId", nullptr}, {"stage", Json::array({"Camera"})}},
       echoed(nullptr, Json::array({"Camera"}))},
      strictRow("no stage", "lumtara_set_workflow_stage", {{"sceneId", "S"}}, "stage"),
      strictRow("no scene", "lumtara_set_workflow_stage", {{"stage", "Camera"}}, "sceneId"),
      {"a capital namespace keeps nothing", "lumtara_describe_capabilities", {{"namespace", "Lumtara"}}, nothing},
      {"an empty namespace keeps nothing", "lumtara_describe_capabilities", {{"namespace", ""}}, nothing},
  };
  expectRows(Json::object(), rows);
  for (const Json& filter : {Json(7), Json(nullptr), Json("lumtara"), Json(true)}) {
    auto answer = callOverWire("lumtara_describe_capabilities", {{"namespace", filter}});
    ASSERT_FALSE(answer.refusal.has_value()) << filter << ": " << answer.refusal->message;
    EXPECT_EQ(answer.result["count"], 25) << filter;
  }
}

// Another module, as the checklist's would be, to see the filter at work.
class OtherModule : public mcp::ToolModule {
 public:
  std::string namespaceName() const override { return "gravellion"; }
  std::vector<mcp::ToolDefinition> tools() const override {
    return {mcp::declareTool<mcp::NoArguments>(
        "gravellion_list_sheets", "List sheets.",
        [](const mcp::NoArguments&, const mcp::Identity&) { return Json::object(); })};
  }
};

TEST_F(LumtaraToolModuleTest, DescribeCapabilitiesFiltersTheRegistryByNamespacePrefix) {
  call("lumtara_describe_capabilities");                      // registers the module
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

}  // namespace
}  // namespace quorlin::lumtara::testing
