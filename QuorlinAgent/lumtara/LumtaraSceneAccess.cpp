/*
 * Reads, writes and edits one scene row through LumtaraQueries, turning its stored data into a
 * JSON document with SnapshotCodec and back again. mutateScene does the read, the caller's
 * mutation and the write inside one queries_.write transaction. loadScene and saveScene are
 * separate calls, and no transaction joins them.
 */
#include "QuorlinAgent/lumtara/LumtaraSceneAccess.h"

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara {

using platform::Json;

platform::Error LumtaraSceneAccess::sceneNotFound(const std::string& id) {
  return lumtaraError(LumtaraErrorCode::notFound, LumtaraTexts::sceneNotFound(id));
}

std::pair<LumtaraProjectRow, Json> LumtaraSceneAccess::loadScene(const std::string& id) const {
  auto row = queries_.get(id);
  if (!row) throw sceneNotFound(id);
  Json document = store::SnapshotCodec::decode(row->data);
  return {std::move(*row), std::move(document)};
}

void LumtaraSceneAccess::saveScene(LumtaraProjectRow row, const Json& document) const {
  // The row is taken by value, so the caller's own copy keeps its old data and update time.
  row.data = store::SnapshotCodec::encode(document);
  row.updatedAt = queries_.now();
  queries_.upsert(row);
}

void LumtaraSceneAccess::mutateScene(const std::string& id, const Mutation& mutation) const {
  queries_.write([&](LumtaraQueries::Transaction& transaction) {
    // A row deleted since an earlier read is not brought back: within this transaction it is
    // either here or gone.
    auto row = transaction.get(id);
    if (!row) throw sceneNotFound(id);
    Json document = store::SnapshotCodec::decode(row->data);
    // If the mutation throws, control leaves the lambda before the upsert, so the stored row stays
    // as it was.
    mutation(document);
    row->data = store::SnapshotCodec::encode(document);
    row->updatedAt = queries_.now();
    transaction.upsert(*row);
  });
}

}  // namespace quorlin::lumtara
