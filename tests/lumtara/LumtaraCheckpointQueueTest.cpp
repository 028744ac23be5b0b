/*
 * Exercises the checkpoint queue against a real store in a temporary folder, using a clock the
 * fixture controls through the member now. Each test enqueues payloads built by the checkpoint
 * fixture, then drives pending, acknowledge, block, cancelProject, restoreProject and erase. It
 * checks the results both through the queue's own answers and by reading the lumtara tables
 * directly with SQL. errorOf turns each refusal into its case name, so a test can assert that a
 * call succeeded or which rule refused it. Some tests also write to the tables behind the queue's
 * back, standing for another program that changes rows between calls.
 */
#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CheckpointFixture.h"
#include "CheckpointStore.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/StoreDate.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::lumtara;
using namespace quorlin::lumtara::testing;
using quorlin::platform::Date;
using quorlin::platform::sqlite::Connection;
using QueueError = LumtaraCheckpointRequest::QueueError;

namespace {

// Owner ids are used verbatim as keys; the second owner shows that rows and erasure stay separate
// per owner.
const std::string kOwner = "auth0|owner-1";
const std::string kOtherOwner = "auth0|owner-2";
// A second well-formed project id, so a test can show that cancellation reaches one project and
// not the other.
const std::string kOtherProject = "11111111-2222-4333-8444-555555555555";

class LumtaraCheckpointQueueTest : public ::testing::Test {
 protected:
  // The clock stands still unless a test moves it: saves of one millisecond are the norm here.
  LumtaraCheckpointQueue queueWithQuota(std::uint64_t quota) {
    // The clock lambda reads the member now on each call rather than a copy, so a test that
    // changes now moves every later save. The lambda captures this, so a queue built here must not
    // outlive the fixture.
    return LumtaraCheckpointQueue(
        store, [this] { return now; }, quota);
  }

  std::string statusOf(const std::string& owner, const std::string& operation) {
    // Reads the table directly, bypassing the queue, so it also sees rows the queue would skip; a
    // missing row gives "none", which tests use to show that a row was deleted.
    return store.dbWriter().read([&](Connection& db) {
      auto statement = db.prepare("SELECT status FROM lumtara_checkpoint_queue WHERE owner_id=? AND operation_id=?");
      statement.bindAll(owner, operation);
      return statement.step() ? statement.column<std::string>(0) : std::string("none");
    });
  }
  std::int64_t rows(const char* sql) {
    return store.dbWriter().read([&](Connection& db) { return quorlin::testing::countRows(db, sql); });
  }
  // The tests show that pending yields only the oldest eligible row, so this list holds one id or
  // none.
  std::vector<std::string> pendingIDs(const std::string& owner) {
    std::vector<std::string> ids;
    for (const auto& request : queue.pending(owner)) ids.push_back(request.operationID());
    return ids;
  }
  // Runs the call and names the QueueError case it threw, or returns "none" when it returned
  // normally; any other exception type escapes and fails the test.
  static std::string errorOf(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const QueueError& error) {
      switch (error.which()) {
        case QueueError::Case::invalidRequest:
          return "invalidRequest";
        case QueueError::Case::conflictingOperation:
          return "conflictingOperation";
        case QueueError::Case::invalidReceipt:
          return "invalidReceipt";
        case QueueError::Case::storageQuota:
          return "storageQuota";
      }
    }
    return "none";
  }

  // Members initialise in declaration order. queueWithQuota reads store and now, so queue must
  // stay declared after them, and folder must come first because the store is created in its path.
  quorlin::testing::TemporaryFolder folder;
  quorlin::store::AgentStore store = checkpointStore(folder.path());
  Date now = *quorlin::platform::parseStoreDate("2026-03-01 10:00:00.000");
  LumtaraCheckpointQueue queue = queueWithQuota(LumtaraCheckpointQueue::kDefaultQuotaBytes);
};

TEST_F(LumtaraCheckpointQueueTest, EnqueueIsIdempotentAndConflictsAreRefused) {
  auto first = queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1)));
  auto again = queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1)));
  // Enqueueing identical bytes again returns the stored request: the payload hash is the same and
  // there is still one row.
  EXPECT_EQ(again.payloadHash(), first.payloadHash());
  EXPECT_EQ(rows("SELECT count(*) FROM lumtara_checkpoint_queue"), 1);
  EXPECT_EQ(statusOf(kOwner, uuid(1)), "pending");

  // Acknowledged or blocked, the row keeps its status when the same bytes come again.
  queue.acknowledge(first, receiptFor(1));
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1)));
  EXPECT_EQ(statusOf(kOwner, uuid(1)), "acknowledged");
  auto second = queue.enqueue(kOwner, kProjectID, payloadFor(uuid(2)));
  queue.block(second);
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(2)));
  EXPECT_EQ(statusOf(kOwner, uuid(2)), "blocked");

  // Other bytes under the same operation id, white space alone included.
  EXPECT_EQ(errorOf([&] { queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1), 1)); }), "conflictingOperation");
  EXPECT_EQ(errorOf([&] { queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1)) + " "); }), "conflictingOperation");
  // The same operation id under another owner is queued on its own.
  EXPECT_EQ(errorOf([&] { queue.enqueue(kOtherOwner, kProjectID, payloadFor(uuid(1), 1)); }), "none");
  // Three rows: uuid(1) and uuid(2) under the owner, and uuid(1) under the other owner.
  EXPECT_EQ(rows("SELECT count(*) FROM lumtara_checkpoint_queue"), 3);
  // A refused payload writes nothing.
  EXPECT_EQ(errorOf([&] { queue.enqueue(kOwner, "not-a-uuid", payloadFor(uuid(3))); }), "invalidRequest");
  EXPECT_EQ(rows("SELECT count(*) FROM lumtara_checkpoint_queue"), 3);
}

TEST_F(LumtaraCheckpointQueueTest, TheQuotaCountsEveryRowAndAllowsReachingItExactly) {
  // All three payloads must share one size S, so the quota arithmetic below is exact.
  auto size = payloadFor(uuid(1)).size();
  ASSERT_EQ(payloadFor(uuid(2)).size(), size);
  ASSERT_EQ(payloadFor(uuid(3)).size(), size);
  // Room for two payloads of this size exactly, not a byte more.
  auto tight = queueWithQuota(2 * size);
  auto first = tight.enqueue(kOwner, kProjectID, payloadFor(uuid(1)));
  tight.block(first);  // blocked rows count too
  // With S already stored, a second S makes 2S, equal to the quota, and that is allowed.
  EXPECT_EQ(errorOf([&] { tight.enqueue(kOwner, kProjectID, payloadFor(uuid(2))); }), "none");
  // A third payload would make 3S, which is over 2S, so it is refused.
  EXPECT_EQ(errorOf([&] { tight.enqueue(kOwner, kProjectID, payloadFor(uuid(3))); }), "storageQuota");
  // One byte less of room.
  auto shortByOne = queueWithQuota(2 * size - 1);
  // This second queue works over the same store. Under the other owner the first S fits within
  // 2S−1, while a second would reach 2S, one byte over.
  EXPECT_EQ(errorOf([&] { shortByOne.enqueue(kOtherOwner, kProjectID, payloadFor(uuid(1))); }), "none");
  EXPECT_EQ(errorOf([&] { shortByOne.enqueue(kOtherOwner, kProjectID, payloadFor(uuid(2))); }), "storageQuota");
  // Refused enqueues add no row: two rows under the owner and one under the other owner.
  EXPECT_EQ(rows("SELECT count(*) FROM lumtara_checkpoint_queue"), 3);
}

TEST_F(LumtaraCheckpointQueueTest, PendingGivesTheOldestAndSameMillisecondSavesInQueueOrder) {
  EXPECT_TRUE(queue.pending(kOwner).empty());
  // Queued in one millisecond, in an order that is not the order of their ids: the later id
  // first. Its revision 0 must be committed before the other's revision 1.
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(9), 0));
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1), 1));
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(5), 2));
  // Only the first of the three to be queued is offered, even though uuid(1) sorts first by id.
  EXPECT_EQ(pendingIDs(kOwner), std::vector<std::string>{uuid(9)});

  // A later clock reading goes after all of them, an earlier one before.
  now -= std::chrono::seconds(1);
  // Queued one second earlier than the others, this row is now the oldest.
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(7), 3));
  EXPECT_EQ(pendingIDs(kOwner), std::vector<std::string>{uuid(7)});
  // Blocking takes the row out of pending, so the next oldest, uuid(9), comes up.
  queue.block(queue.pending(kOwner).front());
  EXPECT_EQ(pendingIDs(kOwner), std::vector<std::string>{uuid(9)});
  // Acknowledging also takes uuid(9) out; uuid(1) comes next because it was queued before uuid(5)
  // in the same millisecond.
  queue.acknowledge(queue.pending(kOwner).front(), receiptFor(1));
  EXPECT_EQ(pendingIDs(kOwner), std::vector<std::string>{uuid(1)});
  EXPECT_TRUE(queue.pending(kOtherOwner).empty());
}

TEST_F(LumtaraCheckpointQueueTest, ARowAlteredBehindTheQueuesBackIsBlockedOnceAndTheNextServed) {
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1)));
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(2)));
  // Another program changes the oldest row's bytes: it can never be sent, and the next save
  // comes up in its place.
  store.dbWriter().write([&](Connection& db) {
    // The trailing space keeps the text valid JSON, but the bytes no longer match the stored
    // payload_hash.
    db.execute("UPDATE lumtara_checkpoint_queue SET payload=CAST(? AS BLOB) WHERE operation_id=?",
               payloadFor(uuid(1)) + " ", uuid(1));
  });
  std::vector<std::string> blocked;
  // The callback records each row that pending blocks; an ellipsis is appended whenever
  // operationIDCut is set.
  auto record = [&](const LumtaraCheckpointQueue::BlockedRow& row) {
    blocked.push_back(row.operationID + (row.operationIDCut ? "…" : "") + ": " + row.reason);
  };
  std::vector<std::string> served;
  // A corrupt row must not throw: within the same call it is blocked, reported, and the next row
  // is served.
  EXPECT_EQ(errorOf([&] {
              for (const auto& request : queue.pending(kOwner, record)) served.push_back(request.operationID());
            }),
            "none");
  EXPECT_EQ(served, std::vector<std::string>{uuid(2)});
  EXPECT_EQ(blocked, std::vector<std::string>{uuid(1) + ": payload does not match its payload_hash"});
  EXPECT_EQ(statusOf(kOwner, uuid(1)), "blocked");
  // The row is now stored as blocked, so a later pending call skips it instead of reporting it
  // again.
  EXPECT_EQ(pendingIDs(kOwner), std::vector<std::string>{uuid(2)});
  EXPECT_EQ(blocked.size(), 1u);
}

TEST_F(LumtaraCheckpointQueueTest, ARowMendedBeforeItsBlockIsLeftPendingAndServedInItsTurn) {
  // Oldest first: two rows that fail, then a valid save. Another program mends the second
  // between the read that found it failing and the write that would block it.
  for (int i = 1; i <= 3; ++i) {
    // The rows are one second apart, so their order is 1, 2, 3; the revision i−1 keeps each
    // payload distinct.
    queue.enqueue(kOwner, kProjectID, payloadFor(uuid(i), i - 1));
    now += std::chrono::seconds(1);
  }
  auto setHash = [&](int operation, const std::string& hash) {
    store.dbWriter().write([&](Connection& db) {
      db.execute("UPDATE lumtara_checkpoint_queue SET payload_hash=? WHERE operation_id=?", hash, uuid(operation));
    });
  };
  setHash(1, std::string(64, '0'));
  setHash(2, std::string(64, '0'));
  std::vector<std::string> blocked;
  auto served = queue.pending(kOwner, [&](const LumtaraCheckpointQueue::BlockedRow& row) {
    blocked.push_back(row.operationID);
    // This runs while row 1 is being reported, before pending reaches row 2. It writes row 2's
    // true digest, built from revision 1, which is what the loop above gave row 2.
    if (row.operationID == uuid(1)) setHash(2, LumtaraCheckpointRequest::digest(payloadFor(uuid(2), 1)));
  });
  // Row 2 is checked again before it is blocked, found whole, left pending and served; row 3 is
  // newer and is not offered.
  EXPECT_EQ(blocked, std::vector<std::string>{uuid(1)});
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served.front().operationID(), uuid(2));
  EXPECT_EQ(statusOf(kOwner, uuid(2)), "pending");
}

TEST_F(LumtaraCheckpointQueueTest, AnOversizedRowIsRefusedFromItsStoredSizeUnread) {
  // As BLOB and as text, whose byte size no column read tells without loading it. Neither
  // payload's bytes reach memory: SQLite's own allocations stay far below the payload's size.
  const char* forms[] = {"zeroblob(?)", "CAST(zeroblob(?) AS TEXT)"};
  // The memory checks below mean nothing if SQLite keeps no memory statistics.
  ASSERT_GT(sqlite3_memory_used(), 0) << "SQLite keeps no memory statistics";
  int operation = 0;
  for (const char* form : forms) {
    ++operation;
    std::string insert =
        std::string(
            "INSERT INTO lumtara_checkpoint_queue (operation_id,owner_id,project_id,payload,payload_hash,created_at)\n"
            "VALUES (?,?,?,") +
        form + ",?,?)";
    // The rows are written directly because building a request refuses a payload one byte over
    // kMaxPayloadBytes. The early created_at makes each inserted row the oldest.
    store.dbWriter().write([&](Connection& db) {
      db.execute(insert, uuid(operation), kOwner, kProjectID, LumtaraCheckpointRequest::kMaxPayloadBytes + 1,
                 std::string(64, '0'), "2000-01-01 00:00:00.000");
    });
    std::vector<std::string> reasons;
    // The reset starts the peak again from what is in use now.
    sqlite3_memory_highwater(1);
    auto before = sqlite3_memory_used();
    EXPECT_TRUE(queue.pending(kOwner, [&](const auto& row) { reasons.push_back(row.reason); }).empty()) << form;
    // 16 << 20 is 16 MiB, a quarter of the 64 MiB limit, so a peak below it shows that the payload
    // was never loaded.
    EXPECT_LT(sqlite3_memory_highwater(0) - before, 16 << 20) << form;
    // There is one reason per pass: the first pass's row is already blocked, so the second pass
    // reports only its own row.
    EXPECT_EQ(reasons, std::vector<std::string>{"payload is over 64 MiB"}) << form;
    EXPECT_EQ(statusOf(kOwner, uuid(operation)), "blocked") << form;
  }
}

TEST_F(LumtaraCheckpointQueueTest, CancelAndRestoreAProject) {
  auto queued = queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1)));
  auto elsewhere = queue.enqueue(kOwner, kOtherProject, payloadFor(uuid(2), 0, kOtherProject));
  // 101 ids is one more than the 100 accepted, and the whole call is refused.
  EXPECT_EQ(errorOf([&] { queue.cancelProject(kOwner, kProjectID, std::vector<std::string>(101, uuid(3))); }),
            "invalidRequest");
  EXPECT_EQ(errorOf([&] { queue.cancelProject(kOwner, kProjectID, {"not-a-uuid"}); }), "invalidRequest");
  // The refused calls leave no cancellation behind.
  EXPECT_EQ(rows("SELECT count(*) FROM lumtara_cancelled_projects"), 0);

  // 100 ids pass; one written in capitals, one queued under another project.
  std::vector<std::string> ids(98, uuid(4));
  ids.push_back("00000000-0000-4000-8000-00000000000A");
  ids.push_back(uuid(2));
  // The project id in capitals names kProjectID, so the queued uuid(1) row is deleted.
  queue.cancelProject(kOwner, "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C", ids);
  EXPECT_EQ(statusOf(kOwner, uuid(1)), "none");
  EXPECT_TRUE(queue.isProjectCancelled(kOwner, "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C"));
  EXPECT_FALSE(queue.isProjectCancelled(kOwner, kOtherProject));
  // The other project's row stays but is skipped, and cannot be acknowledged.
  EXPECT_EQ(statusOf(kOwner, uuid(2)), "pending");
  EXPECT_TRUE(queue.pending(kOwner).empty());
  EXPECT_EQ(errorOf([&] { queue.acknowledge(elsewhere, receiptFor(1)); }), "invalidRequest");
  // A cancelled project takes no new saves.
  EXPECT_EQ(errorOf([&] { queue.enqueue(kOwner, kProjectID, payloadFor(uuid(5))); }), "invalidRequest");
  // Cancelled ids match regardless of case and across projects: the lower-case form of the listed
  // capital id is refused under kOtherProject.
  EXPECT_EQ(errorOf([&] {
              queue.enqueue(kOwner, kOtherProject,
                            payloadFor("00000000-0000-4000-8000-00000000000a", 0, kOtherProject));
            }),
            "invalidRequest");

  queue.restoreProject(kOwner, kProjectID);
  EXPECT_FALSE(queue.isProjectCancelled(kOwner, kProjectID));
  EXPECT_EQ(errorOf([&] { queue.enqueue(kOwner, kProjectID, payloadFor(uuid(5))); }), "none");
  // Cancelled operations stay cancelled, and removed rows do not come back.
  EXPECT_EQ(errorOf([&] { queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1))); }), "invalidRequest");
  EXPECT_EQ(errorOf([&] { queue.acknowledge(queued, receiptFor(1)); }), "invalidRequest");
  // Cancelling again after a restore cancels again.
  queue.cancelProject(kOwner, kProjectID, {});
  EXPECT_TRUE(queue.isProjectCancelled(kOwner, kProjectID));
}

TEST_F(LumtaraCheckpointQueueTest, EraseListsTheOwnerForGood) {
  queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1)));
  queue.enqueue(kOtherOwner, kProjectID, payloadFor(uuid(1)));
  // Kept to show that a request taken before erase can no longer be acknowledged.
  auto before = queue.pending(kOwner).front();
  queue.erase(kOwner);
  auto firstErase = now;
  now += std::chrono::hours(1);
  // A second erase an hour later must keep the first deleted_at.
  queue.erase(kOwner);
  auto deletedAt = store.dbWriter().read([&](Connection& db) {
    auto statement = db.prepare("SELECT deleted_at FROM lumtara_checkpoint_deleted_owners WHERE owner_id=?");
    // The deleted-owners table is keyed by the SHA-256 hex of the owner id, not by the id itself.
    statement.bind(1, quorlin::platform::sha256Hex(kOwner));
    statement.step();
    return statement.column<Date>(0);
  });
  EXPECT_EQ(deletedAt, firstErase);
  EXPECT_TRUE(queue.pending(kOwner).empty());
  EXPECT_EQ(pendingIDs(kOtherOwner), std::vector<std::string>{uuid(1)});
  // After erase, every project of the owner reads as cancelled, even one the owner never used.
  EXPECT_TRUE(queue.isProjectCancelled(kOwner, kOtherProject));
  EXPECT_EQ(errorOf([&] { queue.enqueue(kOwner, kProjectID, payloadFor(uuid(2))); }), "invalidRequest");
  EXPECT_EQ(errorOf([&] { queue.acknowledge(before, receiptFor(1)); }), "invalidRequest");
  EXPECT_EQ(errorOf([&] { queue.restoreProject(kOwner, kProjectID); }), "invalidRequest");
  // isOwnerDeleted is static and takes a connection, so it can be called inside a read or write
  // the caller already holds.
  bool deleted =
      store.dbWriter().read([&](Connection& db) { return LumtaraCheckpointQueue::isOwnerDeleted(db, kOwner); });
  EXPECT_TRUE(deleted);
}

TEST_F(LumtaraCheckpointQueueTest, AcknowledgeChecksTheReceiptFirstAndBlockTouchesOnlyPendingRows) {
  auto request = queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1), 2));
  // This receipt is refused as invalid and the row is still pending afterwards, so the receipt
  // check runs before any write.
  EXPECT_EQ(errorOf([&] { queue.acknowledge(request, receiptFor(3, kOperationID)); }), "invalidReceipt");
  EXPECT_EQ(statusOf(kOwner, uuid(1)), "pending");
  queue.block(request);
  EXPECT_EQ(statusOf(kOwner, uuid(1)), "blocked");
  // A blocked row can still be acknowledged with a valid receipt.
  queue.acknowledge(request, receiptFor(3));
  EXPECT_EQ(statusOf(kOwner, uuid(1)), "acknowledged");
  // block only changes pending rows, so an acknowledged row keeps its status.
  queue.block(request);
  EXPECT_EQ(statusOf(kOwner, uuid(1)), "acknowledged");
  auto receipt = store.dbWriter().read([&](Connection& db) {
    auto statement = db.prepare("SELECT receipt FROM lumtara_checkpoint_queue WHERE operation_id=?");
    statement.bind(1, uuid(1));
    statement.step();
    // The receipt is stored as a BLOB holding the exact receipt text.
    auto blob = statement.column<quorlin::platform::sqlite::Blob>(0);
    return std::string(blob.begin(), blob.end());
  });
  EXPECT_EQ(receipt, receiptFor(3));
}

}  // namespace
