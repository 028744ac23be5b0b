/*
 * Tests how the lumtara scene and cue editing tools read loosely typed arguments. Each test builds
 * a seed scene document and a table of ArgumentRow cases. The table mixes rows whose odd members
 * are tolerated, strictRow refusals naming the member, and toolRefusal rows for a missing scene.
 * Both go to the fixture's expectRows, which runs every row against a fresh scene S made from the
 * seed.
 */
#include <gtest/gtest.h>

#include "LumtaraStoreFixture.h"

namespace quorlin::lumtara::testing {
namespace {

// The edits' arguments over the wire. A member of another type than shown is read as the tool
// reads it (text, else a default; dropped; an empty object) when the edit still does what was
// asked; an id of another type, and "ops" that is no list, are refused naming the member, and the
// scene stays as it was.
class LumtaraAuthoringArgumentsTest : public LumtaraStoreFixture {};

TEST_F(LumtaraAuthoringArgumentsTest, SceneEditsReadTheirArgumentsByTheirOwnRules) {
  // The one existing shape sits on the set-design layer, so rows can tell it apart from a new
  // shape.
  const Json wall = {{"id", "s1"}, {"kind", "wall"}, {"layerId", "L-set"}};
  // The props layer comes first, and a created shape without a layer is expected to land on it.
  const Json seed = {
      {"layers", Json::array({{{"id", "L-props"}, {"type", "props"}}, {{"id", "L-set"}, {"type", "set-design"}}})},
      {"shapes", Json::array({wall})}};
  // What create_shape stores for a shape given as text or a list: the shape is treated as empty,
  // so it gets a fresh id and the props layer.
  const Json newShape = {{"id", "<uuid>"}, {"layerId", "L-props"}};
  // Only the listed keys are compared, so this says the shapes list is exactly as seeded.
  const Json unchanged = {{"shapes", Json::array({wall})}};
  // The meta that create_scene stores for the first row: the text location and intExt, without the
  // numeric scene number or the empty time of day.
  const Json farm = {{"locationId", "farm"}, {"intExt", "OUTSIDE"}};
  // create_scene rows name the scene by projectId, so their stored checks read the rows P1, P2 and
  // P3 instead of S. The row with a numeric project id gets a new id and checks only the result.
  // The bulk row shows that one non-object element makes the whole list apply nothing, even the
  // valid delete before it.
  const std::vector<ArgumentRow> rows = {
      {"a number name is untitled, a number scene number and an empty time are left out, any intExt kept",
       "lumtara_create_scene",
       {{"projectId", "P1"},
        {"name", 4},
        {"sceneNumber", 12},
        {"intExt", "OUTSIDE"},
        {"locationId", "farm"},
        {"timeOfDay", ""}},
       {{"scene", {{"id", "P1"}, {"name", "Untitled scene"}, {"locationId", "farm"}, {"intExt", "OUTSIDE"}}},
        {"storage", "local-first"},
        {"synced", false}},
       {{"meta", farm}},
       "P1"},
      {"an intExt or location that is no text is left out",
       "lumtara_create_scene",
       {{"projectId", "P2"}, {"name", "Barn"}, {"intExt", 3}, {"locationId", false}},
       {{"scene", {{"id", "P2"}, {"name", "Barn"}}}, {"storage", "local-first"}, {"synced", false}},
       {{"meta", Json::object()}},
       "P2"},
      {"an enumerated intExt as sent",
       "lumtara_create_scene",
       {{"projectId", "P3"}, {"name", ""}, {"intExt", "INT./EXT."}},
       {{"scene", {{"id", "P3"}, {"name", ""}, {"intExt", "INT./EXT."}}},
        {"storage", "local-first"},
        {"synced", false}},
       {{"meta", {{"intExt", "INT./EXT."}}}},
       "P3"},
      {"a project id that is no text is a new one",
       "lumtara_create_scene",
       {{"projectId", 42}, {"name", "Loft"}},
       {{"scene", {{"id", "<uuid>"}, {"name", "Loft"}}}, {"storage", "local-first"}, {"synced", false}}},
      {"a text shape is an empty one",
       "lumtara_create_shape",
       {{"sceneId", "S"}, {"shape", "wall"}},
       {{"shape", newShape}},
       {{"shapes", Json::array({wall, newShape})}}},
      {"a list shape is an empty one",
       "lumtara_create_shape",
       {{"sceneId", "S"}, {"shape", Json::array({1})}},
       {{"shape", newShape}},
       {{"shapes", Json::array({wall, newShape})}}},
      {"a text patch changes nothing",
       "lumtara_update_shape",
       {{"sceneId", "S"}, {"shapeId", "s1"}, {"patch", "x=1"}},
       {{"shape", wall}},
       unchanged},
      {"a null patch changes nothing",
       "lumtara_update_shape",
       {{"sceneId", "S"}, {"shapeId", "s1"}, {"patch", nullptr}},
       {{"shape", wall}},
       unchanged},
      {"ops holding one element that is no object apply nothing",
       "lumtara_bulk_apply",
       {{"sceneId", "S"}, {"ops", Json::array({{{"op", "delete_shape"}, {"shapeId", "s1"}}, "x"})}},
       {{"sceneId", "S"}, {"applied", 0}},
       unchanged},
      strictRow("no project id", "lumtara_create_scene", {{"name", "Barn"}}, "projectId"),
      strictRow("a numeric scene id", "lumtara_create_shape", {{"sceneId", 5}, {"shape", Json::object()}}, "sceneId"),
      strictRow("no shape", "lumtara_create_shape", {{"sceneId", "S"}}, "shape"),
      strictRow("a numeric shape id", "lumtara_update_shape", {{"sceneId", "S"}, {"shapeId", 1}, {"patch", {{"x", 1}}}},
                "shapeId"),
      strictRow("a null shape id", "lumtara_delete_shape", {{"sceneId", "S"}, {"shapeId", nullptr}}, "shapeId"),
      strictRow("ops as one object", "lumtara_bulk_apply",
                {{"sceneId", "S"}, {"ops", {{"op", "delete_shape"}, {"shapeId", "s1"}}}}, "ops"),
      strictRow("ops as text", "lumtara_bulk_apply", {{"sceneId", "S"}, {"ops", "delete s1"}}, "ops"),
      strictRow("a numeric bulk scene id", "lumtara_bulk_apply", {{"sceneId", 3}, {"ops", Json::array()}}, "sceneId"),
      toolRefusal("a missing scene", "lumtara_delete_shape", {{"sceneId", "T"}, {"shapeId", "s1"}},
                  "scene T not found"),
  };
  // Each row starts again from the seed, so a row's edits never reach the next one.
  expectRows(seed, rows);
}

TEST_F(LumtaraAuthoringArgumentsTest, CueEditsReadTheirArgumentsByTheirOwnRules) {
  // A shot folder that the seeded cue hangs from.
  const Json shot = {{"id", "shot-a"}, {"kind", "shot"}};
  const Json cue = {{"id", "cue-1"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}};
  // Keyframes are keyed by cue id, then shape id; the upsert row expects s1's entry to be replaced
  // by an empty object.
  const Json keyframes = {{"cue-1", {{"s1", {{"x", 1}}}}}};
  const Json seed = {{"folders", Json::array({shot, cue})}, {"cues", keyframes}};
  const Json newShot = {{"id", "<uuid>"}, {"kind", "shot"}};
  // What create_cue stores when the parent is not text: an empty parent id, and no time, name or
  // colour.
  const Json looseCue = {{"id", "C9"}, {"kind", "cue"}, {"parentFolderId", ""}};
  // The seeded cue after retime_cue has read a text time as none and stored 0.
  Json retimed = cue;
  retimed["atSeconds"] = 0;
  // create_cue also adds an empty keyframe map under cues for the new id, as the C9 row's stored
  // check shows. A non-text parent becomes empty, but a missing one is refused, so parentFolderId
  // is required while its type is forgiven.
  const std::vector<ArgumentRow> rows = {
      {"a name, parent and colour that are no text are left out",
       "lumtara_create_shot",
       {{"sceneId", "S"}, {"name", 7}, {"parentFolderId", 5}, {"color", false}},
       {{"shot", newShot}},
       {{"folders", Json::array({shot, cue, newShot})}}},
      {"a null parent is left out",
       "lumtara_create_shot",
       {{"sceneId", "S"}, {"name", "2B"}, {"parentFolderId", nullptr}},
       {{"shot", {{"id", "<uuid>"}, {"kind", "shot"}, {"name", "2B"}}}}},
      {"a parent that is no text is none; a text time, name or colour is left out",
       "lumtara_create_cue",
       {{"sceneId", "S"}, {"parentFolderId", 9}, {"cueId", "C9"}, {"atSeconds", "4"}, {"name", 1}, {"color", 2}},
       {{"cue", looseCue}},
       {{"folders", Json::array({shot, cue, looseCue})},
        {"cues", {{"cue-1", {{"s1", {{"x", 1}}}}}, {"C9", Json::object()}}}}},
      {"a cue id that is no text is a new one",
       "lumtara_create_cue",
       {{"sceneId", "S"}, {"parentFolderId", "shot-a"}, {"cueId", 3}},
       {{"cue", {{"id", "<uuid>"}, {"kind", "cue"}, {"parentFolderId", "shot-a"}}}}},
      {"a keyframe that is no object is an empty one",
       "lumtara_upsert_keyframe",
       {{"sceneId", "S"}, {"cueId", "cue-1"}, {"shapeId", "s1"}, {"keyframe", "x=1"}},
       {{"cueId", "cue-1"}, {"shapeId", "s1"}, {"keyframe", Json::object()}},
       {{"cues", {{"cue-1", {{"s1", Json::object()}}}}}}},
      {"a text time is none, so 0",
       "lumtara_retime_cue",
       {{"sceneId", "S"}, {"cueId", "cue-1"}, {"atSeconds", "4"}},
       {{"cueId", "cue-1"}, {"atSeconds", 0}},
       {{"folders", Json::array({shot, retimed})}}},
      strictRow("a numeric scene id", "lumtara_create_shot", {{"sceneId", 1}}, "sceneId"),
      strictRow("no parent", "lumtara_create_cue", {{"sceneId", "S"}}, "parentFolderId"),
      strictRow("a numeric cue id", "lumtara_upsert_keyframe",
                {{"sceneId", "S"}, {"cueId", 1}, {"shapeId", "s1"}, {"keyframe", Json::object()}}, "cueId"),
      strictRow("a numeric shape id", "lumtara_upsert_keyframe",
                {{"sceneId", "S"}, {"cueId", "cue-1"}, {"shapeId", 2}, {"keyframe", Json::object()}}, "shapeId"),
      strictRow("no keyframe", "lumtara_upsert_keyframe", {{"sceneId", "S"}, {"cueId", "cue-1"}, {"shapeId", "s1"}},
                "keyframe"),
      strictRow("a null cue id", "lumtara_retime_cue", {{"sceneId", "S"}, {"cueId", nullptr}, {"atSeconds", 1}},
                "cueId"),
      strictRow("no time", "lumtara_retime_cue", {{"sceneId", "S"}, {"cueId", "cue-1"}}, "atSeconds"),
      toolRefusal("a missing scene", "lumtara_retime_cue", {{"sceneId", "T"}, {"cueId", "cue-1"}, {"atSeconds", 1}},
                  "scene T not found"),
  };
  // Every row runs against a fresh S seeded with the shot, the cue and its keyframes.
  expectRows(seed, rows);
}

}  // namespace
}  // namespace quorlin::lumtara::testing
