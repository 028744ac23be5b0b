#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"

#include <cstdint>

#include "QuorlinAgent/platform/Digest.h"

namespace quorlin::lumtara {

bool LumtaraCheckpointQueue::isOwnerDeleted(platform::sqlite::Connection& db, const std::string& ownerID) {
  auto statement = db.prepare("SELECT EXISTS(SELECT 1 FROM lumtara_checkpoint_deleted_owners WHERE owner_id=?)");
  statement.bind(1, platform::sha256Hex(ownerID));
  if (!statement.step()) return true;
  return statement.column<std::int64_t>(0) != 0;
}

}  // namespace quorlin::lumtara
