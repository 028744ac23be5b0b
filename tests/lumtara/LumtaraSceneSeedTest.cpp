/*
 * Tests the scene seed helpers. newSnapshot builds a seven-key scene holding one shot folder and
 * eleven starter layers, each with a fresh upper-case UUID. layerType maps a shape kind to a layer
 * type and falls back to "props". assignLayer fills in a shape's layerId, and normalize adds the
 * house-preset garage flag. backfill adds only what a stored snapshot lacks and reports whether it
 * changed anything. The tests compare whole JSON values, so an extra or renamed key in the seed's
 * output fails them; generated ids are checked by their form because they cannot be compared to a
 * literal.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "QuorlinAgent/lumtara/LumtaraSceneSeed.h"

namespace quorlin::lumtara {
namespace {

using platform::Json;
namespace Seed = LumtaraSceneSeed;

// True only for a JSON string of 8-4-4-4-12 hex groups written in upper case. A number, a
// lower-case id or a braced id all give false.
bool isCapitalUUID(const Json& id) {
  static const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  // The is_string test comes first, so get<std::string> only ever runs on a string.
  return id.is_string() && std::regex_match(id.get<std::string>(), form);
}

TEST(LumtaraSceneSeedTest, ANewSceneHasElevenStarterLayersUnderOneShotFolder) {
  Json meta = {{"locationId", "barn"}};
  Json scene = Seed::newSnapshot(meta);
  // The seven keys are shapes, cues, slots, defaultGapS, meta, folders and layers, as the checks
  // below read them. Adding any key breaks this count.
  EXPECT_EQ(scene.size(), 7u);
  EXPECT_EQ(scene["shapes"], Json::array());
  EXPECT_EQ(scene["cues"], Json::object());
  EXPECT_EQ(scene["slots"], Json::array());
  // Comparing the written text rather than the value pins the number's type as well as its size.
  EXPECT_EQ(platform::writeJson(scene["defaultGapS"]), "3");  // an integer, not 3.0
  EXPECT_EQ(scene["meta"], meta);

  ASSERT_EQ(scene["folders"].size(), 1u);
  const Json& folder = scene["folders"][0];
  ASSERT_TRUE(isCapitalUUID(folder["id"]));
  // defaultShotFolder, given the same id, must rebuild exactly this folder, so the seeded folder
  // and the helper cannot drift apart.
  EXPECT_EQ(folder, Seed::defaultShotFolder(folder["id"]));
  EXPECT_EQ(folder, (Json{{"id", folder["id"]},
                          {"name", "Shot 1A"},
                          {"kind", "shot"},
                          {"parentFolderId", nullptr},
                          {"order", 0},
                          {"visible", true},
                          {"wireframe", false},
                          {"expanded", true}}));

  // Row i gives the name, type and color of layer i, and i is also that layer's expected "order".
  // For example, row 4 expects "Location", with type "set-design", at order 4.
  const char* expected[][3] = {{"Lights", "lights", "#f07b2b"},       {"Cameras", "cameras", "#00448b"},
                               {"Blocking", "blocking", "#e56ea9"},   {"Extras blocking", "extras-blocking", "#fbc196"},
                               {"Location", "set-design", "#5b6261"}, {"Props", "props", "#8b6f4e"},
                               {"Track", "track", "#9a999a"},         {"Staging areas", "staging", "#ae68aa"},
                               {"Textures", "textures", "#94c83f"},   {"Annotations", "annotations", "#f0db4f"},
                               {"Sketch", "sketch", "#aaaaaa"}};
  ASSERT_EQ(scene["layers"].size(), 11u);
  std::set<std::string> ids;
  // Every layer must also hang under the one seeded folder and start visible, unlocked and not
  // wireframe.
  for (int i = 0; i < 11; ++i) {
    const Json& layer = scene["layers"][i];
    EXPECT_TRUE(isCapitalUUID(layer["id"]));
    ids.insert(layer["id"].get<std::string>());
    EXPECT_EQ(layer, (Json{{"id", layer["id"]},
                           {"name", expected[i][0]},
                           {"type", expected[i][1]},
                           {"color", expected[i][2]},
                           {"visible", true},
                           {"locked", false},
                           {"wireframe", false},
                           {"parentFolderId", folder["id"]},
                           {"order", i}}));
  }
  // Eleven distinct entries in the set prove that no two layers share an id.
  EXPECT_EQ(ids.size(), 11u);
  // A second call must give a different folder id, so the ids are generated on each call rather
  // than being constants.
  EXPECT_NE(Seed::newSnapshot(meta)["folders"][0]["id"], folder["id"]);  // fresh ids every time
}

TEST(LumtaraSceneSeedTest, KindsGoOnTheirLayerTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"camera-rig", "cameras"},
      {"track", "cameras"},
      {"curved-track", "cameras"},
      {"steadicam", "cameras"},
      {"handheld", "cameras"},
      {"movement-arrow", "cameras"},
      {"character", "blocking"},
      {"light", "lights"},
      {"flag", "lights"},
      {"grip", "lights"},
      {"wall", "set-design"},
      {"door", "set-design"},
      {"window", "set-design"},
      {"staging-area", "set-design"},
      {"building", "set-design"},
      {"road", "set-design"},
      {"intersection", "set-design"},
      {"stairs", "set-design"},
      {"region", "textures"},
      {"annotation-label", "annotations"},
      {"Camera-Rig", "props"},
      {"", "props"},
      {"sketch", "props"},
      {"extras", "props"},
  };
  // Matching is exact and case-sensitive. "Camera-Rig" and empty text fall to "props", and so do
  // "sketch" and "extras", even though "sketch" is itself a layer type. The kind "track" goes to
  // the cameras layer, not to the "track" layer type.
  for (const auto& [kind, type] : cases) EXPECT_EQ(Seed::layerType(kind), type) << kind;
}

TEST(LumtaraSceneSeedTest, AssignLayerAndNormalize) {
  // Layers 2 and 5 of a new snapshot are Blocking and Props, in the order the first test fixes.
  Json scene = Seed::newSnapshot(Json::object());
  std::string blocking = scene["layers"][2]["id"];
  std::string props = scene["layers"][5]["id"];
  // sketchOnly holds a single sketch layer; noTextID holds a single props layer whose id is a
  // number.
  Json sketchOnly = {{"layers", Json::array({{{"id", "S"}, {"type", "sketch"}}})}};
  Json noTextID = {{"layers", Json::array({{{"id", 5}, {"type", "props"}}})}};
  const struct {
    const char* name;
    Json shape;
    Json document;
    Json expected;
  } cases[] = {
      {"character on blocking", {{"kind", "character"}}, scene, {{"kind", "character"}, {"layerId", blocking}}},
      {"no kind on props", Json::object(), scene, {{"layerId", props}}},
      {"kind not text on props", {{"kind", 3}}, scene, {{"kind", 3}, {"layerId", props}}},
      {"first layer when no type matches", {{"kind", "light"}}, sketchOnly, {{"kind", "light"}, {"layerId", "S"}}},
      {"null layerId kept", {{"layerId", nullptr}}, scene, {{"layerId", nullptr}}},
      {"no layers", {{"kind", "wall"}}, Json::object(), {{"kind", "wall"}}},
      {"layers not objects", {{"kind", "wall"}}, {{"layers", Json::array({1})}}, {{"kind", "wall"}}},
      {"picked layer without text id", {{"kind", "wall"}}, noTextID, {{"kind", "wall"}}},
  };
  // The shape's kind, or "props" when the kind is missing or not text, picks the layer type. The
  // first layer of that type wins, otherwise the document's first layer. A layerId already
  // present, null in the case shown, stays. A document with no layers, with layers that are not
  // objects, or whose picked layer lacks a text id returns the shape unchanged.
  for (const auto& c : cases) EXPECT_EQ(Seed::assignLayer(c.shape, c.document), c.expected) << c.name;

  const std::pair<Json, Json> normalized[] = {
      {{{"kind", "building"}, {"housePreset", true}},
       {{"kind", "building"}, {"housePreset", true}, {"hasGarage", false}}},
      {{{"kind", "building"}, {"housePreset", false}}, {{"kind", "building"}, {"housePreset", false}}},
      {{{"kind", "building"}}, {{"kind", "building"}}},
      {{{"kind", "building"}, {"housePreset", true}, {"hasGarage", true}},
       {{"kind", "building"}, {"housePreset", true}, {"hasGarage", true}}},
      {{{"kind", "wall"}, {"housePreset", true}}, {{"kind", "wall"}, {"housePreset", true}}},
  };
  // Only a building with housePreset true gains hasGarage false. An existing hasGarage true is
  // kept, and housePreset false, no preset or another kind leave the shape as it was.
  for (const auto& [shape, expected] : normalized) EXPECT_EQ(Seed::normalize(shape), expected) << shape;
}

TEST(LumtaraSceneSeedTest, BackfillRepairsWhatIsMissingAndNothingElse) {
  // An empty object gains every top-level key except meta, plus the starter folder and layers, so
  // repaired is true.
  auto empty = Seed::backfill(Json::object());
  EXPECT_TRUE(empty.repaired);
  const Json& filled = empty.snapshot;
  EXPECT_FALSE(filled.contains("meta"));
  EXPECT_EQ(filled["shapes"], Json::array());
  EXPECT_EQ(filled["cues"], Json::object());
  EXPECT_EQ(filled["slots"], Json::array());
  EXPECT_EQ(platform::writeJson(filled["defaultGapS"]), "3");
  ASSERT_EQ(filled["folders"].size(), 1u);
  EXPECT_EQ(filled["folders"][0]["name"], "Shot 1A");
  ASSERT_EQ(filled["layers"].size(), 11u);
  // With no folder to reuse, each new layer is parented to the folder backfill just created.
  for (const auto& layer : filled["layers"]) EXPECT_EQ(layer["parentFolderId"], filled["folders"][0]["id"]);

  // No layers, an existing first folder G: layers hang under G; the folders keep their keys.
  Json withFolder = {{"folders", Json::array({{{"id", "G"}, {"visible", false}}})}};
  // The existing folder is kept and only gains wireframe false and expanded true; its visible
  // false stays, and no name, kind or order is added.
  auto underG = Seed::backfill(withFolder).snapshot;
  EXPECT_EQ(underG["folders"],
            Json::array({{{"id", "G"}, {"visible", false}, {"wireframe", false}, {"expanded", true}}}));
  for (const auto& layer : underG["layers"]) EXPECT_EQ(layer["parentFolderId"], "G");

  // A first folder without a text id: the layers hang under a folder the document lacks.
  auto orphaned = Seed::backfill({{"folders", Json::array({{{"id", 4}}})}}).snapshot;
  // The folder with a numeric id is kept and no folder is added, yet the layers get a new UUID as
  // their parent.
  EXPECT_EQ(orphaned["folders"].size(), 1u);
  EXPECT_TRUE(isCapitalUUID(orphaned["layers"][0]["parentFolderId"]));

  Json fresh = Seed::newSnapshot({{"sceneNumber", "12"}});
  auto unchanged = Seed::backfill(fresh);
  // A fresh snapshot already has every key, so nothing is repaired and the value comes back equal.
  EXPECT_FALSE(unchanged.repaired);
  EXPECT_EQ(unchanged.snapshot, fresh);

  Json withShapes = fresh;
  std::string blocking = fresh["layers"][2]["id"];
  std::string cameras = fresh["layers"][1]["id"];
  // Shape a names a layer that does not exist and c has a numeric layerId; both are reassigned by
  // kind to Blocking. Shape b names an existing layer and keeps it.
  withShapes["shapes"] = Json::array({{{"id", "a"}, {"kind", "character"}, {"layerId", "gone"}},
                                      {{"id", "b"}, {"kind", "track"}, {"layerId", cameras}},
                                      {{"id", "c"}, {"kind", "character"}, {"layerId", 7}}});
  auto relayered = Seed::backfill(withShapes);
  EXPECT_TRUE(relayered.repaired);
  EXPECT_EQ(relayered.snapshot["shapes"], Json::array({{{"id", "a"}, {"kind", "character"}, {"layerId", blocking}},
                                                       {{"id", "b"}, {"kind", "track"}, {"layerId", cameras}},
                                                       {{"id", "c"}, {"kind", "character"}, {"layerId", blocking}}}));

  // Layers without text ids: shapes are left alone, whatever they name.
  Json idless = {{"layers", Json::array({{{"type", "props"}}})},
                 {"shapes", Json::array({{{"layerId", "nowhere"}}})},
                 {"folders", Json::array()},
                 {"cues", nullptr},
                 {"slots", Json::array()},
                 {"defaultGapS", 3}};
  // The empty folders array counts as present, so no shot folder is added; with every other key
  // present too, the value comes back equal.
  auto leftAlone = Seed::backfill(idless);
  EXPECT_FALSE(leftAlone.repaired);  // a present null "cues" keeps its value
  EXPECT_EQ(leftAlone.snapshot, idless);
}

}  // namespace
}  // namespace quorlin::lumtara
