/*
 * Runs twenty threads that each add ten shapes and ten keyframes to one scene. Sixteen threads use
 * one store and four use a second store opened on the same folder. Afterwards it decodes the
 * stored scene and checks that every one of the 200 expected shape ids is present once and has a
 * keyframe under cue "C". An edit lost by either store's write path shows up as a missing id.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "LumtaraStoreFixture.h"
#include "QuorlinAgent/lumtara/LumtaraCueAuthoringTools.h"
#include "QuorlinAgent/lumtara/LumtaraSceneAuthoringTools.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara::testing {
namespace {

// Sixteen editors on one pool and four on a second pool over the same file (as another process
// would open it) add shapes and keyframes to one scene at once: every change is in the result.
TEST(LumtaraConcurrentEditsTest, OverlappingEditsOfOneSceneLoseNothing) {
  quorlin::testing::TemporaryFolder folder;
  auto first = lumtaraStore(folder.path());
  auto second = lumtaraStore(folder.path());
  LumtaraQueries here(first, platform::systemNow, [](const store::StoreScope&) {});
  LumtaraQueries elsewhere(second, platform::systemNow, [](const store::StoreScope&) {});
  // The scene must exist before any thread starts, since every edit below targets it.
  LumtaraSceneAuthoringTools(here).createScene({.projectId = "scene"}, mcp::Identity{"owner", std::nullopt});

  constexpr int kEditsEach = 10;
  auto editor = [](const LumtaraQueries& queries, const std::string& name) {
    // Queries and name are captured by value, so each thread owns its copy; the tool objects are
    // built inside the thread that uses them.
    return [queries, name] {
      LumtaraSceneAuthoringTools shapes(queries);
      LumtaraCueAuthoringTools cues(queries);
      for (int i = 0; i < kEditsEach; ++i) {
        std::string id = name + "-" + std::to_string(i);
        shapes.createShape({.sceneId = "scene", .shape = Json{{"id", id}}});
        cues.upsertKeyframe({.sceneId = "scene", .cueId = "C", .shapeId = id, .keyframe = Json{{"i", i}}});
      }
    };
  };
  std::vector<std::thread> threads;
  std::set<std::string> expected;
  for (int t = 0; t < 20; ++t) {
    // Threads 0 to 15 get names such as "here3" and threads 16 to 19 names such as "elsewhere17",
    // so ids from the two stores never collide.
    std::string name = (t < 16 ? "here" : "elsewhere") + std::to_string(t);
    for (int i = 0; i < kEditsEach; ++i) expected.insert(name + "-" + std::to_string(i));
    threads.emplace_back(editor(t < 16 ? here : elsewhere, name));
  }
  for (auto& thread : threads) thread.join();

  Json document = store::SnapshotCodec::decode(here.get("scene")->data);
  std::set<std::string> shapeIDs;
  for (const auto& shape : document["shapes"]) shapeIDs.insert(shape["id"].get<std::string>());
  std::set<std::string> keyframed;
  for (const auto& [shapeID, keyframe] : document["cues"]["C"].items()) keyframed.insert(shapeID);
  // The size check catches a shape stored twice, which the set comparison below would hide.
  EXPECT_EQ(document["shapes"].size(), expected.size());
  EXPECT_EQ(shapeIDs, expected);
  EXPECT_EQ(keyframed, expected);
}

}  // namespace
}  // namespace quorlin::lumtara::testing
