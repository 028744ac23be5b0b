/*
 * Drives the lumtara authoring tools through the fixture's call and checks what each one leaves in
 * the store. Tests seed rows with putScene or put, call a tool, and decode the saved document with
 * SnapshotCodec. They then compare results, row fields and change notices. A notice is named by
 * the owner of the scene, and each successful call posts one, including calls that match nothing.
 * One test walks every refusal, checking that the row, its update time and the notices stay as
 * they were.
 */
#include <gtest/gtest.h>

#include <regex>

#include "LumtaraStoreFixture.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara::testing {
namespace {

// The notice these tests expect for scenes put without naming an owner.
const std::string kNotice = "com.quorlin.store.lumtara.owner.changed";

// Tools that create shapes and shots give upper-case ids, while create_scene gives lower-case
// ones. regex_match needs the whole text to fit, and anything that is not a string fails.
bool isCapitalUUID(const Json& id) {
  static const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return id.is_string() && std::regex_match(id.get<std::string>(), form);
}

class LumtaraAuthoringToolsTest : public LumtaraStoreFixture {
 protected:
  // Decodes the stored data of a row, kSmall by default, back to JSON.
  Json document(const std::string& id = kSmall) { return store::SnapshotCodec::decode(dataOf(id)); }
  Json shapes() { return document()["shapes"]; }
};

// The cases show the id rules: a null project id gets a new lower-case UUID, kCapital is stored as
// kSmall, and other text is kept as given. A non-text name becomes the default title, while an
// empty text name is kept.
TEST_F(LumtaraAuthoringToolsTest, CreateSceneStoresASeedSceneForTheCaller) {
  const struct {
    Json arguments;
    std::string id;  // empty: a new lower-case UUID
    Json expectedScene;
  } cases[] = {
      {{{"projectId", nullptr}}, "", {{"name", "Untitled scene"}}},
      {{{"projectId", kCapital}, {"name", ""}}, kSmall, {{"name", ""}}},
      {{{"projectId", "Slug-Scene"}, {"name", 4}}, "Slug-Scene", {{"name", "Untitled scene"}}},
      {{{"projectId", "with-meta"},
        {"name", "Barn"},
        {"locationId", "farm"},
        {"sceneNumber", 12},
        {"intExt", "OUTSIDE"},
        {"timeOfDay", ""}},
       "with-meta",
       {{"name", "Barn"}, {"locationId", "farm"}, {"intExt", "OUTSIDE"}}},
  };
  for (const auto& c : cases) {
    clearNotifications();
    Json result = call("lumtara_create_scene", c.arguments, "caller");
    std::string id = result["scene"]["id"];
    if (c.id.empty()) {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    } else {
      EXPECT_EQ(id, c.id);
    }
    Json scene = c.expectedScene;
    scene["id"] = id;
    EXPECT_EQ(result, (Json{{"scene", scene}, {"storage", "local-first"}, {"synced", false}})) << c.arguments;

    // The row belongs to the caller, takes the name as its title and the clock for both times, and
    // has no sync state yet.
    auto row = queries.get(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->ownerID, "caller");
    EXPECT_EQ(row->title, scene["name"]);
    EXPECT_EQ(row->createdAt, now);
    EXPECT_EQ(row->updatedAt, now);
    EXPECT_FALSE(row->syncedAt || row->remoteVersion || row->pushBlockedAt);
    Json stored = store::SnapshotCodec::decode(row->data);
    // A new scene is seeded with eleven layers in every case.
    EXPECT_EQ(stored["layers"].size(), 11u);
    // The stored meta is the expected scene minus its id and name, so the dropped scene number and
    // empty time must be absent there too.
    Json meta = scene;
    meta.erase("id");
    meta.erase("name");
    EXPECT_EQ(stored["meta"], meta);
    // The notice names the caller, who now owns the row.
    EXPECT_EQ(notifications(), std::vector<std::string>{"com.quorlin.store.lumtara.caller.changed"});
  }
}

// Create refuses with 409 even though another account owns the clashing row, and the kCapital id
// meets the kSmall row.
TEST_F(LumtaraAuthoringToolsTest, CreateSceneOverAnExistingIDIsRefusedWhoeverOwnsIt) {
  putScene(kSmall, {{"shapes", Json::array({{{"id", "keep"}}})}}, "another account");
  std::string before = dataOf(kSmall);
  try {
    call("lumtara_create_scene", {{"projectId", kCapital}, {"name", "Mine now"}}, "caller");
    FAIL() << "an existing scene was replaced";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.domain(), kErrorDomain);
    EXPECT_EQ(error.code(), 409);
    EXPECT_EQ(error.message(), std::string("scene ") + kCapital + " already exists");
  }
  // The refusal writes nothing: data, owner and notices stay as they were.
  EXPECT_EQ(dataOf(kSmall), before);
  EXPECT_EQ(queries.get(kSmall)->ownerID, "another account");
  EXPECT_TRUE(notifications().empty());

  // An erased owner may not create at all; failureOf returns the failure text, so any non-empty
  // text passes.
  eraseOwner("erased");
  EXPECT_NE(failureOf([&] { call("lumtara_create_scene", {{"projectId", "x"}}, "erased"); }), "");
  EXPECT_FALSE(queries.get("x").has_value());
}

TEST_F(LumtaraAuthoringToolsTest, ShapeEditsAppendMergeAndRemoveByExactID) {
  Json seed = {
      {"layers", Json::array({{{"id", "L-props"}, {"type", "props"}}, {{"id", "L-set"}, {"type", "set-design"}}})}};
  putScene(kSmall, seed);

  // An empty shape gets an upper-case id and the props layer, and no other keys are added.
  Json made = call("lumtara_create_shape", {{"sceneId", kCapital}, {"shape", Json::object()}})["shape"];
  EXPECT_TRUE(isCapitalUUID(made["id"]));
  EXPECT_EQ(made, (Json{{"id", made["id"]}, {"layerId", "L-props"}}));
  // A house-preset building gains hasGarage false and goes to the set-design layer instead.
  Json house =
      call("lumtara_create_shape",
           {{"sceneId", kSmall}, {"shape", {{"id", "twin"}, {"kind", "building"}, {"housePreset", true}}}})["shape"];
  EXPECT_EQ(
      house,
      (Json{{"id", "twin"}, {"kind", "building"}, {"housePreset", true}, {"hasGarage", false}, {"layerId", "L-set"}}));
  // Creating with an id already present appends a second shape rather than refusing. A numeric id
  // is kept as a number, which leaves four shapes.
  call("lumtara_create_shape", {{"sceneId", kSmall}, {"shape", {{"id", "twin"}, {"layerId", "mine"}}}});
  call("lumtara_create_shape", {{"sceneId", kSmall}, {"shape", {{"id", 7}}}});
  EXPECT_EQ(shapes().size(), 4u);

  // The patch's id is ignored, a null value is stored as null rather than removing the key, and
  // new keys are added.
  Json merged =
      call("lumtara_update_shape",
           {{"sceneId", kSmall}, {"shapeId", "twin"}, {"patch", {{"id", "other"}, {"x", 2}, {"kind", nullptr}}}});
  EXPECT_EQ(merged["shape"], (Json{{"id", "twin"},
                                   {"kind", nullptr},
                                   {"housePreset", true},
                                   {"hasGarage", false},
                                   {"layerId", "L-set"},
                                   {"x", 2}}));
  EXPECT_EQ(shapes()[1], merged["shape"]);    // in place
  EXPECT_EQ(shapes()[2]["layerId"], "mine");  // only the first twin

  // Moving the clock lets the next check see that a save happened.
  now = storeDate("2025-03-05 00:00:00.000");
  // The shape id "7" is text while the stored id is the number 7, so nothing matches and an empty
  // shape comes back.
  EXPECT_EQ(call("lumtara_update_shape", {{"sceneId", kSmall}, {"shapeId", "7"}, {"patch", {{"x", 1}}}}),
            (Json{{"shape", Json::object()}}));
  EXPECT_EQ(queries.get(kSmall)->updatedAt, now);  // saved even when nothing matched
  // Delete answers with the id whether or not it existed. It removes both twins, unlike update,
  // which touched only the first.
  EXPECT_EQ(call("lumtara_delete_shape", {{"sceneId", kSmall}, {"shapeId", "twin"}}), (Json{{"deleted", "twin"}}));
  EXPECT_EQ(call("lumtara_delete_shape", {{"sceneId", kSmall}, {"shapeId", "nothing"}}),
            (Json{{"deleted", "nothing"}}));
  EXPECT_EQ(shapes(), Json::array({made, {{"id", 7}, {"layerId", "L-props"}}}));
  // Eight calls, each posting a notice, the no-op ones included.
  EXPECT_EQ(notifications(), std::vector<std::string>(8, kNotice));
}

// The second case expects two of its seven operations to count and one shape to be added. The
// third shows that a single non-object element stops the whole list, even the valid create before
// it.
TEST_F(LumtaraAuthoringToolsTest, BulkApplyCountsWhatItApplies) {
  const struct {
    const char* name;
    Json ops;
    std::int64_t applied;
    std::size_t shapesLeft;
  } cases[] = {
      {"create, update, delete of one id",
       Json::array({{{"op", "create_shape"}, {"shape", {{"id", "b1"}}}},
                    {{"op", "update_shape"}, {"shapeId", "b1"}, {"patch", {{"x", 1}}}},
                    {{"op", "delete_shape"}, {"shapeId", "b1"}}}),
       3, 1},
      {"skipped operations",
       Json::array({{{"op", "delete_shape"}, {"shapeId", "absent"}},
                    {{"op", "update_shape"}, {"shapeId", "absent"}, {"patch", {{"x", 1}}}},
                    {{"op", "update_shape"}, {"shapeId", "base"}},
                    {{"op", "create_shape"}, {"shape", 3}},
                    {{"op", "rename"}},
                    {{"shapeId", "base"}},
                    {{"op", "create_shape"}, {"shape", Json::object()}}}),
       2, 2},
      {"an element that is no object", Json::array({{{"op", "create_shape"}, {"shape", Json::object()}}, 1}), 0, 1},
  };
  for (const auto& c : cases) {
    // The case name doubles as the scene id, so each case gets its own row holding one shape,
    // base.
    putScene(c.name, {{"shapes", Json::array({{{"id", "base"}}})}});
    clearNotifications();
    EXPECT_EQ(call("lumtara_bulk_apply", {{"sceneId", c.name}, {"ops", c.ops}}),
              (Json{{"sceneId", c.name}, {"applied", c.applied}}))
        << c.name;
    EXPECT_EQ(document(c.name)["shapes"].size(), c.shapesLeft) << c.name;
    EXPECT_EQ(notifications().size(), 1u) << c.name;  // one save per call
  }
}

TEST_F(LumtaraAuthoringToolsTest, CueToolsBuildTheTimeline) {
  putScene(kSmall, Json::object());
  // A null parent leaves the parent out of a shot, which gets an upper-case id.
  Json shot = call("lumtara_create_shot", {{"sceneId", kSmall}, {"parentFolderId", nullptr}})["shot"];
  EXPECT_TRUE(isCapitalUUID(shot["id"]));
  EXPECT_EQ(shot, (Json{{"id", shot["id"]}, {"kind", "shot"}}));
  Json named = call("lumtara_create_shot", {{"sceneId", kSmall}, {"name", "2B"}, {"color", "#fff"}})["shot"];
  EXPECT_EQ(named, (Json{{"id", named["id"]}, {"kind", "shot"}, {"name", "2B"}, {"color", "#fff"}}));

  // For a cue, a null parent is stored as empty text, and a text time is dropped.
  Json cue = call("lumtara_create_cue", {{"sceneId", kSmall}, {"parentFolderId", nullptr}, {"atSeconds", "4"}})["cue"];
  EXPECT_EQ(cue, (Json{{"id", cue["id"]}, {"kind", "cue"}, {"parentFolderId", ""}}));
  Json timed = call("lumtara_create_cue", {{"sceneId", kSmall},
                                           {"cueId", "C1"},
                                           {"parentFolderId", shot["id"]},
                                           {"atSeconds", 1.5},
                                           {"name", "Enter"}})["cue"];
  EXPECT_EQ(
      timed,
      (Json{{"id", "C1"}, {"kind", "cue"}, {"parentFolderId", shot["id"]}, {"atSeconds", 1.5}, {"name", "Enter"}}));

  call("lumtara_upsert_keyframe",
       {{"sceneId", kSmall}, {"cueId", "C1"}, {"shapeId", "s1"}, {"keyframe", {{"x", 1}, {"y", 2}}}});
  call("lumtara_upsert_keyframe", {{"sceneId", kSmall}, {"cueId", "C1"}, {"shapeId", "s2"}, {"keyframe", {{"x", 9}}}});
  // Upserting s1 again replaces its keyframe whole: the later x of 3 drops y rather than merging
  // with it.
  EXPECT_EQ(call("lumtara_upsert_keyframe",
                 {{"sceneId", kSmall}, {"cueId", "C1"}, {"shapeId", "s1"}, {"keyframe", {{"x", 3}}}}),
            (Json{{"cueId", "C1"}, {"shapeId", "s1"}, {"keyframe", {{"x", 3}}}}));
  // A cue id with no folder still gets an entry, and a non-object keyframe is stored as an empty
  // one.
  call("lumtara_upsert_keyframe", {{"sceneId", kSmall}, {"cueId", "no-folder"}, {"shapeId", "s1"}, {"keyframe", 1}});

  // Retime finds any folder by id, here the shot, and echoes the time.
  EXPECT_EQ(call("lumtara_retime_cue", {{"sceneId", kSmall}, {"cueId", shot["id"]}, {"atSeconds", 8}}),
            (Json{{"cueId", shot["id"]}, {"atSeconds", 8}}));
  // A null time is stored and answered as 0.
  EXPECT_EQ(call("lumtara_retime_cue", {{"sceneId", kSmall}, {"cueId", "C1"}, {"atSeconds", nullptr}}),
            (Json{{"cueId", "C1"}, {"atSeconds", 0}}));
  // An unknown id echoes the time back but changes no folder, so the folder count stays at four.
  EXPECT_EQ(call("lumtara_retime_cue", {{"sceneId", kSmall}, {"cueId", "nowhere"}, {"atSeconds", 2}}),
            (Json{{"cueId", "nowhere"}, {"atSeconds", 2}}));

  Json stored = document();
  // The four folders are the two shots, then the two cues in creation order, so index 3 is C1
  // retimed to 0.
  EXPECT_EQ(stored["folders"].size(), 4u);
  EXPECT_EQ(stored["folders"][0]["atSeconds"], 8);  // a shot folder retimed by its id
  EXPECT_EQ(stored["folders"][3]["atSeconds"], 0);
  // Each created cue got an empty keyframe map, and no-folder exists only through its upsert.
  EXPECT_EQ(stored["cues"], (Json{{cue["id"].get<std::string>(), Json::object()},
                                  {"C1", {{"s1", {{"x", 3}}}, {"s2", {{"x", 9}}}}},
                                  {"no-folder", {{"s1", Json::object()}}}}));
  EXPECT_EQ(notifications().size(), 11u);  // one per call
}

// Every refused edit: the row stays byte for byte and nothing is announced.
TEST_F(LumtaraAuthoringToolsTest, RefusedEditsWriteNothing) {
  // The cases cover malformed containers, clashing cue ids, unparsable or non-object documents, an
  // erased owner, a missing scene and a missing scene id. An empty message expects only that some
  // failure occurs.
  const struct {
    const char* name;
    std::string data;
    std::string owner;
    const char* tool;
    Json arguments;
    std::string message;
  } cases[] = {
      {"shapes not a list",
       R"({"shapes":{"a":1}})",
       "owner",
       "lumtara_create_shape",
       {{"sceneId", "S"}, {"shape", Json::object()}},
       "scene S holds a malformed \"shapes\"; nothing was changed"},
      {"shapes with a non-object",
       R"({"shapes":[{"id":"a"},2]})",
       "owner",
       "lumtara_delete_shape",
       {{"sceneId", "S"}, {"shapeId", "a"}},
       "scene S holds a malformed \"shapes\"; nothing was changed"},
      {"bulk over bad shapes",
       R"({"shapes":"x"})",
       "owner",
       "lumtara_bulk_apply",
       {{"sceneId", "S"}, {"ops", Json::array()}},
       "scene S holds a malformed \"shapes\"; nothing was changed"},
      {"update over bad shapes",
       R"({"shapes":7})",
       "owner",
       "lumtara_update_shape",
       {{"sceneId", "S"}, {"shapeId", "a"}, {"patch", Json::object()}},
       "scene S holds a malformed \"shapes\"; nothing was changed"},
      {"folders not a list",
       R"({"folders":"x"})",
       "owner",
       "lumtara_create_shot",
       {{"sceneId", "S"}},
       "scene S holds a malformed \"folders\"; nothing was changed"},
      {"retime over bad folders",
       R"({"folders":[1]})",
       "owner",
       "lumtara_retime_cue",
       {{"sceneId", "S"}, {"cueId", "C"}, {"atSeconds", 1}},
       "scene S holds a malformed \"folders\"; nothing was changed"},
      {"cues a list",
       R"({"cues":[]})",
       "owner",
       "lumtara_create_cue",
       {{"sceneId", "S"}, {"parentFolderId", ""}},
       "scene S holds a malformed \"cues\"; nothing was changed"},
      {"keyframe body a list",
       R"({"cues":{"C":[1]}})",
       "owner",
       "lumtara_upsert_keyframe",
       {{"sceneId", "S"}, {"cueId", "C"}, {"shapeId", "a"}, {"keyframe", Json::object()}},
       "scene S holds a malformed \"cues\" entry \"C\"; nothing was changed"},
      {"cue id used by a folder",
       R"({"folders":[{"id":"C"}]})",
       "owner",
       "lumtara_create_cue",
       {{"sceneId", "S"}, {"cueId", "C"}, {"parentFolderId", ""}},
       "cue C already exists"},
      {"cue id used in cues",
       R"({"cues":{"C":{"a":{"x":1}}}})",
       "owner",
       "lumtara_create_cue",
       {{"sceneId", "S"}, {"cueId", "C"}, {"parentFolderId", ""}},
       "cue C already exists"},
      {"unparsable",
       "{\"shapes\":",
       "owner",
       "lumtara_create_shape",
       {{"sceneId", "S"}, {"shape", Json::object()}},
       ""},
      {"a list document", "[]", "owner", "lumtara_create_shot", {{"sceneId", "S"}}, "snapshot is not a JSON object"},
      {"erased owner",
       R"({"shapes":[]})",
       "erased",
       "lumtara_create_shape",
       {{"sceneId", "S"}, {"shape", Json::object()}},
       ""},
      {"missing scene",
       R"({"shapes":[]})",
       "owner",
       "lumtara_delete_shape",
       {{"sceneId", "T"}, {"shapeId", "a"}},
       "scene T not found"},
      {"no scene id",
       R"({"shapes":[]})",
       "owner",
       "lumtara_retime_cue",
       {{"cueId", "C"}, {"atSeconds", 1}},
       "sceneId: required"},
  };
  eraseOwner("erased");
  for (const auto& c : cases) {
    // Emptying the table first lets every case put its own row S from raw data.
    store.dbWriter().write([](platform::sqlite::Connection& db) { db.exec("DELETE FROM lumtara_projects"); });
    // The data is written as text, so the byte-for-byte check below compares against exactly this.
    put({"S", c.owner, "Scene", c.data, now, now});
    clearNotifications();
    // The clock moves before the call, so any save would change updatedAt.
    now = storeDate("2025-03-09 00:00:00.000");
    std::string failure = failureOf([&] { call(c.tool, c.arguments); });
    if (c.message.empty()) {
      EXPECT_NE(failure, "") << c.name;
    } else {
      EXPECT_EQ(failure, c.message) << c.name;
    }
    EXPECT_EQ(dataOf("S"), c.data) << c.name;
    EXPECT_EQ(queries.get("S")->updatedAt, storeDate("2025-03-04 05:06:07.123")) << c.name;
    EXPECT_TRUE(notifications().empty()) << c.name;
    // Putting the clock back makes the next case's row carry the update time checked above.
    now = storeDate("2025-03-04 05:06:07.123");
  }
}

TEST_F(LumtaraAuthoringToolsTest, NullOrAbsentContainersAreCreatedAndAnotherOwnersSceneIsEdited) {
  // The row starts with null shapes, unsorted keys and an owner other than the default caller.
  put({kSmall, "someone", "Scene", R"({"shapes":null,"z":1,"a":2})", now, now});
  // kCapital reaches the kSmall row, the null shapes becomes a list, and the whole document is
  // written again.
  call("lumtara_create_shape", {{"sceneId", kCapital}, {"shape", {{"id", "s"}}}});
  EXPECT_EQ(dataOf(kSmall), R"({"a":2,"shapes":[{"id":"s"}],"z":1})");  // sorted keys, whole document
  // A null keyframe is stored as an empty object, and the absent cues map is created.
  call("lumtara_upsert_keyframe", {{"sceneId", kSmall}, {"cueId", "C"}, {"shapeId", "s"}, {"keyframe", nullptr}});
  EXPECT_EQ(document()["cues"], (Json{{"C", {{"s", Json::object()}}}}));
  // Both notices name the scene's owner, not the caller.
  EXPECT_EQ(notifications(), std::vector<std::string>(2, "com.quorlin.store.lumtara.someone.changed"));
}

}  // namespace
}  // namespace quorlin::lumtara::testing
