/*
 * Tests the read-only lumtara tools, called by name through the store fixture's call helper, which
 * returns the JSON result or throws a platform::Error. SetUp seeds one scene document with
 * deliberate oddities, plus plain rows whose data is an empty object, an array and text that does
 * not parse. The tests cover limits on project listing, filtering and lookup in the scene tools,
 * and error messages that repeat ids as written. They also cover how each argument is treated when
 * it has the wrong JSON type.
 */
#include <gtest/gtest.h>

#include "LumtaraStoreFixture.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"

namespace quorlin::lumtara::testing {
namespace {

class LumtaraReadToolsTest : public LumtaraStoreFixture {
 protected:
  void SetUp() override {
    // Built with edge cases in mind: s1 appears twice in different layers, one shape has a numeric
    // id and no kind, cue-2 hangs under a shot that does not exist, cue-folder-only has no cues
    // entry and cue-null has a cues entry that is null.
    Json scene = {
        {"shapes", Json::array({{{"id", "s1"}, {"kind", "wall"}, {"layerId", "L1"}},
                                {{"id", "s2"}, {"kind", "character"}, {"layerId", "L2"}},
                                {{"id", "s1"}, {"kind", "wall"}, {"layerId", "L2"}},
                                {{"id", 4}, {"layerId", "L1"}}})},
        {"folders", Json::array({{{"id", "shot-a"}, {"kind", "shot"}},
                                 {{"id", "cue-1"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}},
                                 {{"id", "cue-2"}, {"kind", "cue"}, {"parentFolderId", "shot-b"}},
                                 {{"id", "cue-folder-only"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}}})},
        {"cues", {{"cue-1", {{"s1", {{"x", 1}}}}}, {"cue-null", nullptr}}},
        {"meta", {{"name", "From meta"}, {"sceneNumber", "4"}}},
    };
    // Stored under the lower-case UUID; later cases look it up through kCapital.
    putScene(kSmall, scene, "someone else");
    put({"bare", "owner", "Bare title", "{}", now, now});
    // Valid JSON but an array, so the scene tools reject it as a snapshot.
    put({"list", "owner", "List", "[1]", now, now});
    put({"broken", "owner", "Broken", "{not json", now, now});
  }
};

TEST_F(LumtaraReadToolsTest, ListProjectsIsTheCallersOwnWithinTheLimit) {
  platform::Date older = storeDate("2025-01-01 00:00:00.000");
  // 55 older rows plus the synced one give the caller 56 projects, six more than the default limit
  // of 50.
  for (int i = 0; i < 55; ++i) put({"p" + std::to_string(i), "me", "P", "{}", older, older});
  put({"synced", "me", "Synced", "{}", older, storeDate("2025-02-01 10:11:12.999"), older});

  Json first = call("lumtara_list_projects", Json::object(), "me");
  EXPECT_EQ(first["count"], 50);
  EXPECT_EQ(first["limit"], 50);
  // The synced row has the newest update time, so it comes first; its fractional seconds are
  // dropped in the rendered time.
  EXPECT_EQ(first["projects"][0],
            (Json{{"id", "synced"}, {"title", "Synced"}, {"updatedAt", "2025-02-01T10:11:12Z"}, {"synced", true}}));
  EXPECT_EQ(first["projects"][1]["synced"], false);

  const struct {
    Json limit;
    std::int64_t count;
    Json echoed;
  } cases[] = {{0, 56, 0}, {-3, 56, -3}, {"2", 50, 50}, {2.5, 50, 50}, {2, 2, 2}};
  for (const auto& c : cases) {
    Json result = call("lumtara_list_projects", {{"limit", c.limit}}, "me");
    EXPECT_EQ(result["count"], c.count) << c.limit;
    EXPECT_EQ(result["limit"], c.echoed) << c.limit;
  }
  // An owner with no rows still gets the default limit echoed.
  EXPECT_EQ(call("lumtara_list_projects", Json::object(), "nobody"),
            (Json{{"projects", Json::array()}, {"count", 0}, {"limit", 50}}));
}

TEST_F(LumtaraReadToolsTest, ResultsOfTheSceneTools) {
  const struct {
    const char* tool;
    Json arguments;
    Json expected;
  } cases[] = {
      {"lumtara_list_scenes",
       {{"projectId", kCapital}},
       {{"scenes", Json::array({{{"id", kSmall}, {"name", "From meta"}, {"sceneNumber", "4"}}})}}},
      {"lumtara_list_scenes",
       {{"projectId", "broken"}},
       {{"scenes", Json::array({{{"id", "broken"}, {"name", "Broken"}}})}}},
      {"lumtara_list_scenes", {{"projectId", "list"}}, {{"scenes", Json::array({{{"id", "list"}, {"name", "List"}}})}}},
      {"lumtara_list_shapes",
       {{"sceneId", kCapital}, {"kind", "wall"}, {"layerId", "L2"}},
       {{"sceneId", kCapital},
        {"count", 1},
        {"shapes", Json::array({{{"id", "s1"}, {"kind", "wall"}, {"layerId", "L2"}}})}}},
      {"lumtara_list_shapes",
       {{"sceneId", kSmall}, {"kind", 5}, {"layerId", "L1"}},
       {{"sceneId", kSmall},
        {"count", 2},
        {"shapes",
         Json::array({{{"id", "s1"}, {"kind", "wall"}, {"layerId", "L1"}}, {{"id", 4}, {"layerId", "L1"}}})}}},
      {"lumtara_list_shapes",
       {{"sceneId", kSmall}, {"kind", ""}},
       {{"sceneId", kSmall}, {"count", 0}, {"shapes", Json::array()}}},
      {"lumtara_list_shapes", {{"sceneId", "missing"}}, {{"shapes", Json::array()}}},
      {"lumtara_list_shapes", {{"sceneId", "bare"}}, {{"sceneId", "bare"}, {"count", 0}, {"shapes", Json::array()}}},
      {"lumtara_get_shape",
       {{"sceneId", kSmall}, {"shapeId", "s1"}},
       {{"shape", {{"id", "s1"}, {"kind", "wall"}, {"layerId", "L1"}}}}},
      {"lumtara_get_cue",
       {{"sceneId", kSmall}, {"cueId", "cue-1"}},
       {{"cueId", "cue-1"}, {"cue", {{"s1", {{"x", 1}}}}}}},
      {"lumtara_get_cue", {{"sceneId", kSmall}, {"cueId", "cue-null"}}, {{"cueId", "cue-null"}, {"cue", nullptr}}},
      {"lumtara_list_shots",
       {{"sceneId", kSmall}},
       {{"sceneId", kSmall}, {"count", 1}, {"shots", Json::array({{{"id", "shot-a"}, {"kind", "shot"}}})}}},
      {"lumtara_list_shots", {{"sceneId", ""}}, {{"shots", Json::array()}}},
      {"lumtara_list_shots", {{"sceneId", "bare"}}, {{"sceneId", "bare"}, {"count", 0}, {"shots", Json::array()}}},
      {"lumtara_list_cues",
       {{"sceneId", kSmall}, {"shotId", "shot-a"}},
       {{"sceneId", kSmall},
        {"count", 2},
        {"cues", Json::array({{{"id", "cue-1"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}},
                              {{"id", "cue-folder-only"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}}})}}},
      {"lumtara_list_cues",
       {{"sceneId", kSmall}, {"shotId", 1}},
       {{"sceneId", kSmall},
        {"count", 3},
        {"cues", Json::array({{{"id", "cue-1"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}},
                              {{"id", "cue-2"}, {"kind", "cue"}, {"parentFolderId", "shot-b"}},
                              {{"id", "cue-folder-only"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}}})}}},
      {"lumtara_list_cues",
       {{"sceneId", kSmall}, {"shotId", "none"}},
       {{"sceneId", kSmall}, {"count", 0}, {"cues", Json::array()}}},
      {"lumtara_list_cues", {{"sceneId", "missing"}}, {{"cues", Json::array()}}},
  };
  for (const auto& c : cases) {
    Json result = call(c.tool, c.arguments);
    EXPECT_EQ(result, c.expected) << c.tool << " " << c.arguments;
  }
  Json whole = call("lumtara_get_scene", {{"sceneId", kCapital}});
  EXPECT_EQ(whole["meta"]["name"], "From meta");
  // Four top-level keys, exactly as seeded.
  EXPECT_EQ(whole.size(), 4u);  // the document as stored, nothing filled in
}

TEST_F(LumtaraReadToolsTest, FailuresCarryTheIDAsTheCallerWroteIt) {
  const std::string upperMissing = "AAAAAAAA-4F89-11D3-9A0C-0305E82C3301";
  const struct {
    const char* tool;
    Json arguments;
    std::string message;
  } cases[] = {
      {"lumtara_list_scenes", {{"projectId", upperMissing}}, "project " + upperMissing + " not found"},
      {"lumtara_get_scene", {{"sceneId", upperMissing}}, "scene " + upperMissing + " not found"},
      {"lumtara_get_scene", {{"sceneId", ""}}, "scene  not found"},
      {"lumtara_get_shape", {{"sceneId", kCapital}, {"shapeId", "4"}}, std::string("shape 4 not found in ") + kCapital},
      {"lumtara_get_shape", {{"sceneId", "missing"}, {"shapeId", "s1"}}, "scene missing not found"},
      {"lumtara_get_cue", {{"sceneId", kSmall}, {"cueId", "cue-folder-only"}}, "cue cue-folder-only not found"},
      {"lumtara_get_cue", {{"sceneId", "bare"}, {"cueId", "cue-1"}}, "cue cue-1 not found"},
      {"lumtara_get_scene", {{"sceneId", "list"}}, "snapshot is not a JSON object"},
      {"lumtara_list_shapes", {{"sceneId", "list"}}, "snapshot is not a JSON object"},
      {"lumtara_list_shots", {{"sceneId", "list"}}, "snapshot is not a JSON object"},
  };
  for (const auto& c : cases) {
    try {
      call(c.tool, c.arguments);
      ADD_FAILURE() << c.tool << " " << c.arguments << " did not fail";
    } catch (const platform::Error& error) {
      EXPECT_EQ(error.message(), c.message) << c.tool << " " << c.arguments;
      // Only errors in the tool domain are expected to carry 404; other failures are checked by
      // message alone.
      if (error.domain() == kErrorDomain) {
        EXPECT_EQ(error.code(), 404);
      }
    }
  }
  // Unparseable data must fail, but the message is not pinned.
  EXPECT_FALSE(failureOf([&] { call("lumtara_get_scene", {{"sceneId", "broken"}}); }).empty());
  // Reads must never post a change notification.
  EXPECT_TRUE(notifications().empty());
}

// Over the wire: a filter of another type filters nothing and a limit that is no integer is the
// default; an id of another type, which could only name no scene, is refused naming it.
TEST_F(LumtaraReadToolsTest, ArgumentsAreReadByTheirOwnRules) {
  const Json wall = {{"id", "s1"}, {"kind", "wall"}, {"layerId", "L1"}};
  const Json actor = {{"id", "s2"}, {"kind", "character"}, {"layerId", "L2"}};
  const Json cue1 = {{"id", "cue-1"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}};
  const Json cue2 = {{"id", "cue-2"}, {"kind", "cue"}, {"parentFolderId", "shot-b"}};
  // The expected results below treat this seed as project and scene S, titled Scene and unsynced.
  const Json seed = {{"shapes", Json::array({wall, actor})},
                     {"folders", Json::array({{{"id", "shot-a"}, {"kind", "shot"}}, cue1, cue2})},
                     {"cues", {{"cue-1", {{"s1", {{"x", 1}}}}}}}};
  const Json project = {{"id", "S"}, {"title", "Scene"}, {"updatedAt", "2025-03-04T05:06:07Z"}, {"synced", false}};
  const Json oneProject = {{"projects", Json::array({project})}, {"count", 1}, {"limit", 50}};
  const Json allShapes = {{"sceneId", "S"}, {"count", 2}, {"shapes", Json::array({wall, actor})}};
  const Json allCues = {{"sceneId", "S"}, {"count", 2}, {"cues", Json::array({cue1, cue2})}};
  // Plain rows give the expected result; strictRow rows expect a refusal naming the given
  // argument; toolRefusal rows expect the tool's own not-found message.
  const std::vector<ArgumentRow> rows = {
      {"null arguments are none", "lumtara_list_projects", nullptr, oneProject},
      {"a limit in text is the default", "lumtara_list_projects", {{"limit", "ten"}}, oneProject},
      {"a fractional limit is the default", "lumtara_list_projects", {{"limit", 2.5}}, oneProject},
      {"a limit below the minimum is used and echoed",
       "lumtara_list_projects",
       {{"limit", 0}},
       {{"projects", Json::array({project})}, {"count", 1}, {"limit", 0}}},
      {"a numeric kind filters nothing", "lumtara_list_shapes", {{"sceneId", "S"}, {"kind", 5}}, allShapes},
      {"a null kind filters nothing", "lumtara_list_shapes", {{"sceneId", "S"}, {"kind", nullptr}}, allShapes},
      {"a layer that is no text filters nothing",
       "lumtara_list_shapes",
       {{"sceneId", "S"}, {"kind", "character"}, {"layerId", true}},
       {{"sceneId", "S"}, {"count", 1}, {"shapes", Json::array({actor})}}},
      {"a numeric shot filters nothing", "lumtara_list_cues", {{"sceneId", "S"}, {"shotId", 1}}, allCues},
      {"a shot as a list filters nothing",
       "lumtara_list_cues",
       {{"sceneId", "S"}, {"shotId", Json::array({"shot-a"})}},
       allCues},
      strictRow("a numeric project id", "lumtara_list_scenes", {{"projectId", 7}}, "projectId"),
      strictRow("a numeric scene id", "lumtara_get_scene", {{"sceneId", 12}}, "sceneId"),
      strictRow("a scene id in a list", "lumtara_list_shapes", {{"sceneId", Json::array({"S"})}}, "sceneId"),
      strictRow("a numeric shape id", "lumtara_get_shape", {{"sceneId", "S"}, {"shapeId", 4}}, "shapeId"),
      strictRow("a numeric cue id", "lumtara_get_cue", {{"sceneId", "S"}, {"cueId", 1}}, "cueId"),
      strictRow("a null scene id", "lumtara_list_shots", {{"sceneId", nullptr}}, "sceneId"),
      strictRow("an object scene id", "lumtara_list_cues", {{"sceneId", {{"id", "S"}}}}, "sceneId"),
      strictRow("no scene id", "lumtara_get_scene", Json::object(), "sceneId"),
      strictRow("no shape id", "lumtara_get_shape", {{"sceneId", "S"}}, "shapeId"),
      strictRow("arguments as text", "lumtara_list_projects", "limit=3", "arguments"),
      toolRefusal("a missing scene", "lumtara_get_scene", {{"sceneId", "T"}}, "scene T not found"),
      toolRefusal("a missing shape", "lumtara_get_shape", {{"sceneId", "S"}, {"shapeId", "s9"}},
                  "shape s9 not found in S"),
  };
  expectRows(seed, rows);
}

}  // namespace
}  // namespace quorlin::lumtara::testing
