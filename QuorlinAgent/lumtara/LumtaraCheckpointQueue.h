#pragma once

#include <string>

#include "QuorlinAgent/platform/sqlite/Connection.h"

namespace quorlin::lumtara {

// The per-owner queue of explicit cloud saves over the shared database, which other programs of
// the product family fill and the agent drains.
class LumtaraCheckpointQueue {
 public:
  // Whether the owner's cloud-save data was erased: lumtara_checkpoint_deleted_owners keys owners
  // by the SHA-256 hex of their id. Runs on `db` inside the caller's transaction, so the answer
  // holds for the write that follows. True when the query yields no row. Throws the database's
  // errors unchanged.
  static bool isOwnerDeleted(platform::sqlite::Connection& db, const std::string& ownerID);
};

}  // namespace quorlin::lumtara
