/*
 * Covers two pieces of the checkpoint queue's error handling. The first is deleted-owner lookup,
 * where the stored owner_id is a SHA-256 hex digest of the owner string. The second is the
 * QueueError value type, whose four cases must compare by case, share one domain and read
 * differently. The store is opened with only the v5 migration, which creates the deleted-owners
 * table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointRequest.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::lumtara;
using quorlin::platform::Date;
using quorlin::platform::sqlite::Connection;

namespace {

TEST(LumtaraDeletedOwnerTest, AnOwnerIsDeletedOnlyWhenItsHashIsListed) {
  quorlin::testing::TemporaryFolder folder;
  quorlin::store::AgentStore store(folder.path(), {{LumtaraCheckpointSchema::kV5ExplicitCheckpointQueue,
                                                    LumtaraCheckpointSchema::v5ExplicitCheckpointQueue}});
  store.dbWriter().write([](Connection& db) {
    db.execute("INSERT INTO lumtara_checkpoint_deleted_owners (owner_id, deleted_at) VALUES (?, ?)",
               quorlin::platform::sha256Hex("erased|user"), Date{});
    // The raw id of another owner: the table keys owners by hash, so this lists nobody.
    db.execute("INSERT INTO lumtara_checkpoint_deleted_owners (owner_id, deleted_at) VALUES (?, ?)", "raw-owner",
               Date{});
  });
  const struct {
    const char* owner;
    bool deleted;
  } cases[] = {{"erased|user", true}, {"Erased|user", false}, {"raw-owner", false}, {"", false}};
  for (const auto& c : cases) {
    bool deleted =
        store.dbWriter().write([&](Connection& db) { return LumtaraCheckpointQueue::isOwnerDeleted(db, c.owner); });
    EXPECT_EQ(deleted, c.deleted) << c.owner;
  }
}

TEST(LumtaraDeletedOwnerTest, QueueErrorsCompareByCaseAndReadApart) {
  using QueueError = LumtaraCheckpointRequest::QueueError;
  const QueueError all[] = {QueueError::invalidRequest(), QueueError::conflictingOperation(),
                            QueueError::invalidReceipt(), QueueError::storageQuota()};
  std::set<std::string> descriptions;
  for (const auto& error : all) {
    // Rebuilding from which() must give an equal error, so equality depends on the case alone.
    EXPECT_EQ(error, QueueError(error.which()));
    EXPECT_EQ(error.domain(), QueueError::kDomain);
    EXPECT_FALSE(error.message().empty());
    descriptions.insert(error.what());
  }
  // Four distinct what() texts show that each case has its own description.
  EXPECT_EQ(descriptions.size(), 4u);
  EXPECT_FALSE(QueueError::invalidRequest() == QueueError::storageQuota());
  // A thrown QueueError is caught as platform::Error, and the invalidRequest text must mention
  // "erased".
  try {
    throw QueueError::invalidRequest();
  } catch (const quorlin::platform::Error& error) {
    EXPECT_NE(std::string(error.what()).find("erased"), std::string::npos);
  }
}

}  // namespace
