#pragma once

#include <functional>
#include <string>
#include <utility>

#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara {

// How every Lumtara tool reaches one scene: the row found by the scene id (whoever owns it), its
// document parsed as stored, and for a change the whole document written back with a new update
// time. Holds its queries only; copy it freely and use it from any thread.
//
//   access.mutateScene(sceneID, [&](platform::Json& document) { document["slots"] = platform::Json::array(); });
class LumtaraSceneAccess {
 public:
  // Changes the document in place. It may refuse the change by throwing; nothing is written then.
  using Mutation = std::function<void(platform::Json& document)>;

  explicit LumtaraSceneAccess(LumtaraQueries queries) : queries_(std::move(queries)) {}

  const LumtaraQueries& queries() const noexcept { return queries_; }

  // The row and its parsed document, in one read. Throws sceneNotFound(id) when there is no row,
  // and the errors of SnapshotCodec::decode (among them "snapshot is not a JSON object").
  std::pair<LumtaraProjectRow, platform::Json> loadScene(const std::string& id) const;

  // Writes the document as sorted-key text into the row with a new update time, through
  // LumtaraQueries::upsert (its errors pass through; the JSON writer's error writes nothing).
  void saveScene(LumtaraProjectRow row, const platform::Json& document) const;

  // Load, mutation and save inside one write transaction, so that overlapping edits of one
  // scene, from this process or another, each see the other's result and lose nothing. Saves
  // even when the mutation changed nothing. Throws sceneNotFound(id) when the row is missing
  // (nothing is written), the parse and write errors, the upsert's refusal of an erased owner,
  // and whatever the mutation throws; the row is then unchanged and nothing is posted.
  void mutateScene(const std::string& id, const Mutation& mutation) const;

  // Domain "lumtara", code 404, "scene <id> not found", the id as the tool received it.
  static platform::Error sceneNotFound(const std::string& id);

 private:
  LumtaraQueries queries_;
};

}  // namespace quorlin::lumtara
