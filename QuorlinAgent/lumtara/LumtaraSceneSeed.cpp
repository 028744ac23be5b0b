/*
 * Builds and repairs scene documents as plain JSON values. newSnapshot assembles a new document
 * from the starter layer table and one shot folder. assignLayer, backed by layerType, picks a
 * layer for a shape from the document's own layers. backfill copies a document, fills in what is
 * missing and re-places shapes whose layer is gone, reporting whether it changed anything.
 */
#include "QuorlinAgent/lumtara/LumtaraSceneSeed.h"

#include <set>

#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"

namespace quorlin::lumtara::LumtaraSceneSeed {

using platform::Json;

const std::array<StarterLayer, 11> starterLayers = {{
    {"Lights", "lights", "#f07b2b"},
    {"Cameras", "cameras", "#00448b"},
    {"Blocking", "blocking", "#e56ea9"},
    {"Extras blocking", "extras-blocking", "#fbc196"},
    {"Location", "set-design", "#5b6261"},
    {"Props", "props", "#8b6f4e"},
    {"Track", "track", "#9a999a"},
    {"Staging areas", "staging", "#ae68aa"},
    {"Textures", "textures", "#94c83f"},
    {"Annotations", "annotations", "#f0db4f"},
    {"Sketch", "sketch", "#aaaaaa"},
}};

namespace {

// The value under `key` when it is a list of objects (an empty list counts); else an empty list.
Json objectList(const Json& document, const char* key) {
  // Returns a copy, so callers can change it or move from it without touching the document.
  auto found = document.find(key);
  if (found == document.end() || !isArrayOfObjects(*found)) return Json::array();
  return *found;
}

Json layersUnder(const std::string& folderID) {
  Json layers = Json::array();
  // Each layer gets a fresh id and the given folder as its parent; "order" is its index, from 0
  // for Lights to 10 for Sketch.
  for (std::size_t i = 0; i < starterLayers.size(); ++i) {
    const auto& row = starterLayers[i];
    layers.push_back({{"id", newUUID()},
                      {"name", row.name},
                      {"type", row.type},
                      {"color", row.color},
                      {"visible", true},
                      {"locked", false},
                      {"wireframe", false},
                      {"parentFolderId", folderID},
                      {"order", static_cast<std::int64_t>(i)}});
  }
  return layers;
}

}  // namespace

Json defaultShotFolder(const std::string& id) {
  return {{"id", id},   {"name", "Shot 1A"}, {"kind", "shot"},     {"parentFolderId", nullptr},
          {"order", 0}, {"visible", true},   {"wireframe", false}, {"expanded", true}};
}

Json newSnapshot(const Json& meta) {
  // One id serves as the folder's own id and as the parent of every starter layer.
  std::string folderID = newUUID();
  return {{"shapes", Json::array()},
          {"layers", layersUnder(folderID)},
          {"folders", Json::array({defaultShotFolder(folderID)})},
          {"cues", Json::object()},
          {"slots", Json::array()},
          {"defaultGapS", 3},
          {"meta", meta}};
}

std::string layerType(const std::string& kind) {
  static const std::set<std::string> cameras = {"camera-rig", "track",    "curved-track",
                                                "steadicam",  "handheld", "movement-arrow"};
  static const std::set<std::string> lights = {"light", "flag", "grip"};
  static const std::set<std::string> setDesign = {"wall",     "door", "window",       "staging-area",
                                                  "building", "road", "intersection", "stairs"};
  // No kind maps to the "track", "extras-blocking", "staging" or "sketch" layers. "track" goes to
  // cameras, "staging-area" goes to set-design, and an unknown or empty kind goes to props.
  if (cameras.contains(kind)) return "cameras";
  if (kind == "character") return "blocking";
  if (lights.contains(kind)) return "lights";
  if (setDesign.contains(kind)) return "set-design";
  if (kind == "region") return "textures";
  if (kind == "annotation-label") return "annotations";
  return "props";
}

Json assignLayer(const Json& shape, const Json& document) {
  // Any "layerId" is kept, even null or one that names no layer.
  if (shape.contains("layerId")) return shape;
  Json layers = objectList(document, "layers");
  if (layers.empty()) return shape;
  auto kind = shape.find("kind");
  // A missing or non-text kind reads as "", which goes to props. Example: kind "flag" maps to
  // "lights", so the first layer of that type is picked; with no such layer, the first layer in
  // the list is picked.
  std::string type = layerType(kind != shape.end() && kind->is_string() ? kind->get<std::string>() : "");
  const Json* picked = &layers.front();
  for (const auto& layer : layers) {
    auto layerTypeValue = layer.find("type");
    if (layerTypeValue != layer.end() && layerTypeValue->is_string() && *layerTypeValue == type) {
      picked = &layer;
      break;
    }
  }
  auto id = picked->find("id");
  if (id == picked->end() || !id->is_string()) return shape;
  Json assigned = shape;
  assigned["layerId"] = *id;
  return assigned;
}

Json normalize(const Json& shape) {
  auto kind = shape.find("kind");
  auto preset = shape.find("housePreset");
  // A non-text kind compares unequal to "building". housePreset must be the boolean true, and a
  // "hasGarage" of any value is kept.
  if (kind == shape.end() || *kind != "building") return shape;
  if (preset == shape.end() || !preset->is_boolean() || !preset->get<bool>()) return shape;
  if (shape.contains("hasGarage")) return shape;
  Json normalized = shape;
  normalized["hasGarage"] = false;
  return normalized;
}

Backfilled backfill(const Json& document) {
  Backfilled result{document, false};
  Json& copy = result.snapshot;

  // Layers that are missing, empty or hold a non-object get fresh starter layers built around the
  // document's own meta. They are re-parented to the first existing folder when it has a text id;
  // with no usable folders, the seed's shot folder is added too.
  if (objectList(copy, "layers").empty()) {
    result.repaired = true;
    auto meta = copy.find("meta");
    Json seed = newSnapshot(meta != copy.end() && meta->is_object() ? *meta : Json::object());
    copy["layers"] = seed["layers"];
    Json folders = objectList(copy, "folders");
    if (folders.empty()) {
      copy["folders"] = seed["folders"];
    } else if (auto first = folders.front().find("id"); first != folders.front().end() && first->is_string()) {
      for (auto& layer : copy["layers"]) layer["parentFolderId"] = *first;
    }
  }

  // Only missing folder keys are added; an existing "visible": false stays.
  if (auto folders = copy.find("folders"); folders != copy.end() && isArrayOfObjects(*folders)) {
    bool added = false;
    for (auto& folder : *folders) {
      for (const auto& [key, value] :
           {std::pair<const char*, bool>{"visible", true}, {"wireframe", false}, {"expanded", true}}) {
        if (folder.contains(key)) continue;
        folder[key] = value;
        added = true;
      }
    }
    if (added) result.repaired = true;
  }

  const std::pair<const char*, Json> defaults[] = {
      {"cues", Json::object()}, {"slots", Json::array()}, {"defaultGapS", 3}};
  for (const auto& [key, value] : defaults) {
    // A key present with the wrong type, such as "cues": [], is kept.
    if (copy.contains(key)) continue;
    copy[key] = value;
    result.repaired = true;
  }

  std::set<std::string> layerIDs;
  for (const auto& layer : objectList(copy, "layers")) {
    auto id = layer.find("id");
    if (id != layer.end() && id->is_string()) layerIDs.insert(id->get<std::string>());
  }
  // With no text layer ids there is nothing to check shapes against, so the shapes are left as
  // they are.
  if (layerIDs.empty()) return result;
  Json shapes = Json::array();
  bool reassigned = false;
  // A "shapes" value that is not a list of objects reads as empty here, so it becomes [] only when
  // something else was repaired.
  for (auto shape : objectList(copy, "shapes")) {
    auto layerID = shape.find("layerId");
    if (layerID != shape.end() && layerID->is_string() && layerIDs.contains(layerID->get<std::string>())) {
      shapes.push_back(std::move(shape));
      continue;
    }
    // The stale id is erased first because assignLayer returns unchanged any shape that already
    // has the key.
    shape.erase("layerId");
    shapes.push_back(assignLayer(shape, copy));
    reassigned = true;
  }
  if (reassigned) result.repaired = true;
  if (result.repaired) copy["shapes"] = std::move(shapes);
  return result;
}

}  // namespace quorlin::lumtara::LumtaraSceneSeed
