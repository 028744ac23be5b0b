#pragma once

#include <array>
#include <string>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara {

// The shape of a scene document: the document of a new scene, the layer a shape belongs on, the
// defaults of a building and the repair of a document whose parts are missing. Pure functions
// of their arguments (newSnapshot and backfill also draw fresh ids); none touches storage or
// fails, except that drawing an id throws when the random source fails. Any thread.
//
// A document: {"shapes": [...], "layers": [...], "folders": [...], "cues": {...}, "slots": [...],
// "defaultGapS": 3, "meta": {...}}. Ids made here are upper-case UUID text, compared exactly.
namespace LumtaraSceneSeed {

struct StarterLayer {
  const char* name;
  const char* type;
  const char* color;
};

// The eleven layers of a new scene, in order; a layer's "order" is its position here.
extern const std::array<StarterLayer, 11> starterLayers;

// {"id", "name": "Shot 1A", "kind": "shot", "parentFolderId": null, "order": 0, "visible": true,
//  "wireframe": false, "expanded": true}.
platform::Json defaultShotFolder(const std::string& id);

// A new scene: one "Shot 1A" folder, the eleven starter layers under it, no shapes, no cues,
// no slots, "defaultGapS" 3 and `meta` as given.
platform::Json newSnapshot(const platform::Json& meta);

// The layer type a shape kind goes on, by exact comparison; "props" for any other kind.
std::string layerType(const std::string& kind);

// The shape with "layerId" set to the first layer of its kind's type (else the first layer);
// unchanged when it has a "layerId" key already, when the document has no layers, or when the
// picked layer has no text id.
platform::Json assignLayer(const platform::Json& shape, const platform::Json& document);

// A house-preset building without "hasGarage" gets "hasGarage": false; anything else unchanged.
platform::Json normalize(const platform::Json& shape);

struct Backfilled {
  platform::Json snapshot;
  bool repaired = false;
};

// A copy of the document with its missing parts filled: starter layers when it has none, the
// folder defaults, "cues", "slots" and "defaultGapS", and a layer for every shape whose
// "layerId" names none; `repaired` tells whether anything was added or changed.
Backfilled backfill(const platform::Json& document);

}  // namespace LumtaraSceneSeed
}  // namespace quorlin::lumtara
