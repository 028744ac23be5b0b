// The lumtara scene tools as an MCP client reaches them: through the built launcher, against the
// running agent, with another process watching the owner's change notices and editing the same
// database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/lumtara/LumtaraCueAuthoringTools.h"
#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/lumtara/LumtaraSceneAuthoringTools.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/SnapshotCodec.h"
#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"
#include "support/Eventually.h"

using namespace quorlin::e2e;
namespace platform = quorlin::platform;
namespace lumtara = quorlin::lumtara;

namespace {

// Part of the change-notice name observed at 753.
constexpr const char* kUser = "auth0|e2e-scenes";
constexpr const char* kScene = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
constexpr const char* kCanonicalScene = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

struct LumtaraScenesProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::unique_ptr<ChildProcess> agent;

  void SetUp() override {
    signInWithStoredAccess(fake, home, kUser);
    agent = startAgent(home, &fake, freePort());
    // Tools can be called only once the agent's MCP socket is listening.
    ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ")) << home.root();
  }
  void TearDown() override {
    if (!agent) return;
    // Waits for scheme registration before stopping the agent, then checks with no further wait
    // that it has exited.
    awaitSchemeRegistration(home);
    agent->terminate();
    EXPECT_TRUE(agent->waitForExit(std::chrono::milliseconds(0)).has_value());
  }

  // A new store on the same container for each call, so reads see what is committed in the file
  // rather than any cached state.
  quorlin::store::AgentStore openStore() {
    return quorlin::store::AgentStore(home.container(), quorlin::app::agentMigrations());
  }
  // Dereferences the lookup directly, so the scene must exist by the time this is called.
  std::string storedData() { return lumtara::LumtaraQueries(openStore()).get(kCanonicalScene)->data; }
};

// Gives an empty string when the reply has no error object or no message.
std::string errorMessage(const Json& reply) { return reply.value("error", Json::object()).value("message", ""); }

TEST_F(LumtaraScenesProcessTest, AClientAuthorsAScenePieceByPieceAndAnObserverHearsEveryEdit) {
  platform::CrossProcessNotifications centre(home.runtimeDir() / "quorlin");
  std::atomic<int> heard{0};
  // Counts notices on the owner's change channel; the counter is atomic so the callback and the
  // test thread can share it.
  auto subscription = centre.observe(std::string("com.quorlin.store.lumtara.") + kUser + ".changed", [&] { ++heard; });

  LauncherClient client(home);
  Json listed = client.request("tools/list");
  ASSERT_TRUE(listed["result"]["tools"].is_array()) << listed;
  std::vector<std::string> names;
  for (const auto& tool : listed["result"]["tools"])
    if (tool.at("name").get<std::string>().rfind("lumtara_", 0) == 0) names.push_back(tool["name"]);
  EXPECT_EQ(names.size(), 25u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // Counts each call that commits a change, so the total can be matched against the notices heard
  // at 825.
  int edits = 0;
  Json scene =
      toolObject(client.call("lumtara_create_scene", {{"projectId", kScene}, {"name", "Barn"}, {"intExt", "INT."}}));
  ++edits;
  EXPECT_EQ(scene, (Json{{"scene", {{"id", kCanonicalScene}, {"name", "Barn"}, {"intExt", "INT."}}},
                         {"storage", "local-first"},
                         {"synced", false}}));
  Json wall = toolObject(client.call("lumtara_create_shape",
                                     {{"sceneId", kScene}, {"shape", {{"id", "wall-1"}, {"kind", "wall"}}}}))["shape"];
  ++edits;
  Json layers = toolObject(client.call("lumtara_get_scene", {{"sceneId", kScene}}))["layers"];
  EXPECT_EQ(wall["layerId"], layers[4]["id"]);  // "Location", the set-design layer
  Json shot = toolObject(client.call("lumtara_create_shot", {{"sceneId", kScene}, {"name", "2A"}}))["shot"];
  ++edits;
  toolObject(client.call("lumtara_create_cue",
                         {{"sceneId", kScene}, {"cueId", "CUE-1"}, {"parentFolderId", shot["id"]}, {"atSeconds", 2}}));
  ++edits;
  toolObject(client.call("lumtara_upsert_keyframe",
                         {{"sceneId", kScene}, {"cueId", "CUE-1"}, {"shapeId", "wall-1"}, {"keyframe", {{"x", 4}}}}));
  ++edits;
  toolObject(client.call("lumtara_retime_cue", {{"sceneId", kScene}, {"cueId", "CUE-1"}, {"atSeconds", 3.5}}));
  ++edits;
  Json bulk = toolObject(client.call("lumtara_bulk_apply",
                                     {{"sceneId", kScene},
                                      {"ops",
                                       {{{"op", "create_shape"}, {"shape", {{"id", "cam-1"}, {"kind", "camera-rig"}}}},
                                        {{"op", "update_shape"}, {"shapeId", "wall-1"}, {"patch", {{"height", 3}}}},
                                        {{"op", "delete_shape"}, {"shapeId", "absent"}}}}}));
  ++edits;
  // All three ops are counted as applied, including the delete of a shape that does not exist.
  EXPECT_EQ(bulk, (Json{{"sceneId", kScene}, {"applied", 3}}));

  // Read back.
  Json shapes = toolObject(client.call("lumtara_list_shapes", {{"sceneId", kScene}, {"kind", "wall"}}));
  EXPECT_EQ(shapes["count"], 1);
  EXPECT_EQ(shapes["shapes"][0]["height"], 3);
  EXPECT_EQ(toolObject(client.call("lumtara_get_cue", {{"sceneId", kScene}, {"cueId", "CUE-1"}})),
            (Json{{"cueId", "CUE-1"}, {"cue", {{"wall-1", {{"x", 4}}}}}}));
  Json cues = toolObject(client.call("lumtara_list_cues", {{"sceneId", kScene}, {"shotId", shot["id"]}}));
  EXPECT_EQ(cues["cues"][0]["atSeconds"], 3.5);
  Json projects = toolObject(client.call("lumtara_list_projects", Json::object()));
  EXPECT_EQ(projects["count"], 1);
  EXPECT_EQ(projects["projects"][0]["id"], kCanonicalScene);

  // The error paths: a JSON-RPC error carrying the description, and nothing written.
  std::string before = storedData();
  EXPECT_EQ(errorMessage(client.call("lumtara_get_scene", {{"sceneId", "NOPE"}})), "scene NOPE not found");
  EXPECT_EQ(errorMessage(client.call("lumtara_create_shape", Json::object())), "sceneId: required");
  EXPECT_EQ(errorMessage(client.call("lumtara_create_scene", {{"projectId", kCanonicalScene}})),
            std::string("scene ") + kCanonicalScene + " already exists");
  EXPECT_EQ(errorMessage(client.call("lumtara_create_cue",
                                     {{"sceneId", kScene}, {"cueId", "CUE-1"}, {"parentFolderId", shot["id"]}})),
            "cue CUE-1 already exists");
  EXPECT_EQ(errorMessage(client.call("lumtara_get_shape", {{"sceneId", kScene}, {"shapeId", "x"}})),
            std::string("shape x not found in ") + kScene);
  EXPECT_EQ(errorMessage(client.call("lumtara_ingest_diagram", {{"projectId", "P"}})),
            "lumtara_ingest_diagram: projectId + imageBase64 required");
  // The one-element list of pairs builds the object {"op":"delete_shape"}, so the tool sees an
  // object where it expects an array.
  EXPECT_EQ(errorMessage(client.call("lumtara_bulk_apply", {{"sceneId", kScene}, {"ops", {{"op", "delete_shape"}}}})),
            "ops: expected array, got object");
  EXPECT_EQ(storedData(), before);

  // eventually waits until enough notices arrive; the next check then rules out extra ones.
  EXPECT_TRUE(quorlin::testing::eventually([&] { return heard.load() >= edits; }));
  EXPECT_EQ(heard.load(), edits);  // one notice per committed edit, none for the refusals
}

// Sixteen clients add shapes and keyframes to one scene at once while this process edits the
// same scene in the same file: every change is there.
TEST_F(LumtaraScenesProcessTest, SixteenClientsAndAnotherProcessEditOneSceneAndLoseNothing) {
  {
    // The scope ends the creator's launcher before the concurrent clients start.
    LauncherClient creator(home);
    toolObject(creator.call("lumtara_create_scene", {{"projectId", kScene}}));
  }
  constexpr int kClients = 16;
  constexpr int kEditsEach = 8;
  // One slot for each client thread, plus slot kClients for the in-process editor. Each thread
  // writes only its own slot, so no lock is needed.
  std::vector<std::string> failures(kClients + 1);
  std::vector<std::thread> threads;
  threads.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      LauncherClient client(home);
      for (int i = 0; i < kEditsEach; ++i) {
        // Ids "client<c>-<i>" are unique across threads, and every keyframe lands in the shared
        // cue "C".
        std::string id = "client" + std::to_string(c) + "-" + std::to_string(i);
        Json made = client.call("lumtara_create_shape", {{"sceneId", kScene}, {"shape", {{"id", id}}}});
        Json keyed = client.call("lumtara_upsert_keyframe",
                                 {{"sceneId", kScene}, {"cueId", "C"}, {"shapeId", id}, {"keyframe", Json::object()}});
        // A missing result (a JSON-RPC error, or null after the patience) or isError true records
        // that pair of replies. A later failure overwrites an earlier one.
        if (!made.contains("result") || !keyed.contains("result") || made["result"].value("isError", false) ||
            keyed["result"].value("isError", false))
          failures[c] = made.dump() + keyed.dump();
      }
    });
  }
  threads.emplace_back([&] {
    // Edits the same file through this process's own store; the scope callback does nothing.
    lumtara::LumtaraQueries queries(openStore(), platform::systemNow, [](const quorlin::store::StoreScope&) {});
    lumtara::LumtaraSceneAuthoringTools shapes(queries);
    lumtara::LumtaraCueAuthoringTools cueTools(queries);
    try {
      for (int i = 0; i < kEditsEach; ++i) {
        std::string id = "other-" + std::to_string(i);
        shapes.createShape({.sceneId = kScene, .shape = Json{{"id", id}}});
        cueTools.upsertKeyframe({.sceneId = kScene, .cueId = "C", .shapeId = id});
      }
    } catch (const std::exception& error) {
      // An exception ends this thread's edits and is reported through its slot.
      failures[kClients] = error.what();
    }
  });
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  // Every reply is in, so every edit is committed and a new reader of the file sees it.
  const std::size_t expected = std::size_t(kClients + 1) * kEditsEach;
  Json document = quorlin::store::SnapshotCodec::decode(storedData());
  std::set<std::string> shapeIDs, keyed;
  for (const auto& shape : document["shapes"]) shapeIDs.insert(shape["id"].get<std::string>());
  for (const auto& [shapeID, keyframe] : document["cues"]["C"].items()) keyed.insert(shapeID);
  EXPECT_EQ(document["shapes"].size(), expected);
  // The set matching the array's size shows no id was stored twice, and keyed equal to shapeIDs
  // shows that every shape has its keyframe in cue "C".
  EXPECT_EQ(shapeIDs.size(), expected);
  EXPECT_EQ(keyed, shapeIDs);
  std::map<std::string, int> perClient;
  // Groups by the prefix before the first '-': "client3-5" goes to "client3" and "other-2" to
  // "other", giving 17 groups of 8.
  for (const auto& id : shapeIDs) ++perClient[id.substr(0, id.find('-'))];
  EXPECT_EQ(perClient.size(), std::size_t(kClients + 1));
  for (const auto& [client, count] : perClient) EXPECT_EQ(count, kEditsEach) << client;
}

}  // namespace
