/*
 * Tests LumtaraPusher::runOnce, which drains one owner's checkpoint queue, held in a real
 * AgentStore, through FakeCloudSave. A drain does nothing when nobody is signed in or another
 * owner is. Otherwise it uploads pending saves oldest first, marks each one acknowledged on a
 * matching receipt, and returns a map from operation id to Outcome. The cases cover several
 * behaviours: how each HTTP status decides a save's row and whether the drain continues, and how
 * account changes or cancellation during an upload leave a save pending. They also check that rows
 * failing validation are blocked and logged once, and that a second concurrent drain returns empty
 * at once.
 */
#include "QuorlinAgent/lumtara/LumtaraPusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CheckpointFixture.h"
#include "CheckpointStore.h"
#include "FakeCloudSave.h"
#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::lumtara;
using namespace quorlin::lumtara::testing;
using quorlin::platform::sqlite::Connection;
using Outcome = LumtaraPusher::Outcome;
using Outcomes = std::map<std::string, Outcome>;

namespace {

// The owner whose queue every test fills; FakeCloudSave is built for the same subject, so its user
// record matches.
const std::string kOwner = "auth0|owner-1";

class LumtaraPusherTest : public ::testing::Test {
 protected:
  // The provider reads signedIn under the mutex because a drain may call it from another thread,
  // as in the concurrent-drain test, while the test changes it.
  LumtaraPusher makePusher() {
    return LumtaraPusher(
        queue, service.client(),
        [this]() -> std::optional<std::string> {
          std::lock_guard lock(mutex);
          return signedIn;
        },
        log.function(), center);
  }
  void signIn(std::optional<std::string> owner) {
    std::lock_guard lock(mutex);
    signedIn = std::move(owner);
  }
  // Reports "none" when the row is gone, which is how the tests see an owner's queue erased.
  std::string statusOf(const std::string& operation) {
    return store.dbWriter().read([&](Connection& db) {
      auto statement = db.prepare("SELECT status FROM lumtara_checkpoint_queue WHERE owner_id=? AND operation_id=?");
      statement.bindAll(kOwner, operation);
      return statement.step() ? statement.column<std::string>(0) : std::string("none");
    });
  }
  // Enqueued in index order, so the queue's oldest-first order is uuid(1), uuid(2) and so on.
  void queueSaves(int count) {
    for (int i = 1; i <= count; ++i) queue.enqueue(kOwner, kProjectID, payloadFor(uuid(i), i - 1));
  }

  quorlin::testing::TemporaryFolder folder;
  quorlin::store::AgentStore store = checkpointStore(folder.path());
  LumtaraCheckpointQueue queue{store};
  FakeCloudSave service{kOwner};
  quorlin::testing::LogCapture log;
  quorlin::platform::NotificationCenter center;
  std::mutex mutex;
  std::optional<std::string> signedIn = kOwner;
};

TEST_F(LumtaraPusherTest, SignedOutOrNothingPendingDoesNothing) {
  auto pusher = makePusher();
  queueSaves(1);
  signIn(std::nullopt);
  // Signed out: an empty map, and no running flag left set.
  EXPECT_TRUE(pusher.runOnce().empty());
  EXPECT_FALSE(pusher.isRunning());
  signIn("auth0|someone-else");
  // The queue belongs to kOwner, so with another owner signed in nothing is uploaded and the save
  // stays pending.
  EXPECT_TRUE(pusher.runOnce().empty());
  EXPECT_EQ(service.requestCount(), 0u);
  EXPECT_EQ(statusOf(uuid(1)), "pending");
}

TEST_F(LumtaraPusherTest, DrainsOldestFirstAndRecordsEachReceipt) {
  queueSaves(3);
  auto pusher = makePusher();
  // The pushed numbers follow FakeCloudSave's receipts, one per upload in order.
  Outcomes expected = {{uuid(1), Outcome::pushed(1)}, {uuid(2), Outcome::pushed(2)}, {uuid(3), Outcome::pushed(3)}};
  EXPECT_EQ(pusher.runOnce(), expected);
  EXPECT_EQ(service.uploadedOperations(), (std::vector<std::string>{uuid(1), uuid(2), uuid(3)}));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(statusOf(uuid(i)), "acknowledged");
  // A second drain finds no pending rows once all are acknowledged.
  EXPECT_TRUE(pusher.runOnce().empty());
  EXPECT_FALSE(pusher.isRunning());
}

TEST_F(LumtaraPusherTest, EachStatusDecidesTheSaveAndWhetherTheDrainGoesOn) {
  struct Case {
    const char* name;
    int recordStatus;  // 0: the record is served
    int uploadStatus;  // 0: the upload is taken
    Outcome first;
    const char* firstStatus;
    bool secondTried;
  };
  // There are three groups. Most 4xx statuses block only the first save, and the drain moves on. A
  // 410 from either request erases the owner's queue and cancels the project. 5xx, 429 and a 401
  // on the record leave the save pending, log once and stop the drain.
  const Case cases[] = {
      {"upload 400", 0, 400, Outcome::blocked(), "blocked", true},
      {"upload 404", 0, 404, Outcome::blocked(), "blocked", true},
      {"upload 409", 0, 409, Outcome::blocked(), "blocked", true},
      {"upload 413", 0, 413, Outcome::blocked(), "blocked", true},
      {"upload 422", 0, 422, Outcome::blocked(), "blocked", true},
      {"upload 410", 0, 410, Outcome::blocked(), "none", false},
      {"upload 500", 0, 500, Outcome::failed("Cloud Save pending"), "pending", false},
      {"upload 429", 0, 429, Outcome::failed("Cloud Save pending"), "pending", false},
      {"record 404", 404, 0, Outcome::blocked(), "blocked", true},
      {"record 410", 410, 0, Outcome::blocked(), "none", false},
      {"record 401", 401, 0, Outcome::failed("Cloud Save pending"), "pending", false},
  };
  for (const auto& c : cases) {
    // Each case on a queue of its own.
    store.dbWriter().write([](Connection& db) {
      db.execute("DELETE FROM lumtara_checkpoint_queue");
      db.execute("DELETE FROM lumtara_checkpoint_deleted_owners");
    });
    log.clear();
    queueSaves(2);
    FakeCloudSave caseService(kOwner);
    // A zero field leaves that request to FakeCloudSave's default reply.
    if (c.recordStatus) caseService.recordStatuses.push_back(c.recordStatus);
    if (c.uploadStatus) caseService.uploadStatuses.push_back(c.uploadStatus);
    LumtaraPusher pusher(
        queue, caseService.client(), [] { return std::optional<std::string>(kOwner); }, log.function(), center);
    auto outcomes = pusher.runOnce();
    EXPECT_EQ(outcomes[uuid(1)], c.first) << c.name;
    EXPECT_EQ(statusOf(uuid(1)), c.firstStatus) << c.name;
    EXPECT_EQ(outcomes.count(uuid(2)) == 1, c.secondTried) << c.name;
    // Only a failed outcome writes the pending line, once.
    bool failed = c.first.kind == Outcome::Case::failed;
    EXPECT_EQ(log.count("Lumtara explicit Cloud Save remains pending"), failed ? 1u : 0u) << c.name;
    if (c.first == Outcome::blocked() && !c.secondTried) {
      // 410: the owner's queue is erased and the owner listed.
      EXPECT_EQ(statusOf(uuid(2)), "none") << c.name;
      EXPECT_TRUE(queue.isProjectCancelled(kOwner, kProjectID)) << c.name;
    }
    // A failure stops the drain before uuid(2), which stays pending.
    if (failed) {
      EXPECT_EQ(statusOf(uuid(2)), "pending") << c.name;
    }
  }
}

TEST_F(LumtaraPusherTest, AccountChangesStopTheDrain) {
  // During the upload: the client's last check fails the save, which stays pending.
  queueSaves(2);
  auto pusher = makePusher();
  // The auth-changed notice during the upload makes the client's last check fail. The save is
  // reported failed, stays pending, and uuid(2) is not tried.
  service.duringUpload = [&] { center.post(quorlin::account::kAuthChangedNotification); };
  EXPECT_EQ(pusher.runOnce(), (Outcomes{{uuid(1), Outcome::failed("Cloud Save pending")}}));
  EXPECT_EQ(statusOf(uuid(1)), "pending");

  // Signed out during the upload: the same.
  service.duringUpload = [&] { signIn(std::nullopt); };
  signIn(kOwner);
  EXPECT_EQ(pusher.runOnce(), (Outcomes{{uuid(1), Outcome::failed("Cloud Save pending")}}));

  // A project cancelled while its save uploads.
  signIn(kOwner);
  // Cancelling the project while its save uploads fails the save the same way.
  service.duringUpload = [&] { queue.cancelProject(kOwner, kProjectID, {}); };
  EXPECT_EQ(pusher.runOnce(), (Outcomes{{uuid(1), Outcome::failed("Cloud Save pending")}}));
  EXPECT_FALSE(pusher.isRunning());
}

TEST_F(LumtaraPusherTest, AChangeBetweenUploadAndAcknowledgementLeavesTheSavePendingWithoutOutcome) {
  queueSaves(2);
  // The client asks its predicate right after the reply; the drain asks again before it
  // acknowledges. The account moves between the two.
  int checks = 0;
  LumtaraPusher pusher(
      queue, service.client(),
      [&]() -> std::optional<std::string> {
        ++checks;
        // Asked at the start, at the loop's check and four times by the client's predicate;
        // the seventh ask is the drain's own check after the upload.
        return checks <= 6 ? std::optional<std::string>(kOwner) : std::nullopt;
      },
      log.function(), center);
  // The upload went out, but the drain's own check sees no owner, so nothing is acknowledged and
  // no outcome is returned.
  EXPECT_TRUE(pusher.runOnce().empty());
  EXPECT_EQ(service.uploadedOperations(), std::vector<std::string>{uuid(1)});
  EXPECT_EQ(statusOf(uuid(1)), "pending");
}

TEST_F(LumtaraPusherTest, ASaveNotAcknowledgedIsNotUploadedTwiceInOneDrain) {
  queueSaves(1);
  // Another program rewrites the row during the upload (same operation, other valid bytes): the
  // acknowledgement matches nothing and the save stays pending.
  service.duringUpload = [&] {
    // New bytes for the same operation, with a matching hash written alongside, so the row still
    // passes its checks.
    auto bytes = payloadFor(uuid(1), 5);
    store.dbWriter().write([&](Connection& db) {
      db.execute("UPDATE lumtara_checkpoint_queue SET payload=CAST(? AS BLOB), payload_hash=? WHERE operation_id=?",
                 bytes, LumtaraCheckpointRequest::digest(bytes), uuid(1));
    });
  };
  auto pusher = makePusher();
  // The receipt still yields pushed(1), but the row no longer holds what was acknowledged, so it
  // stays pending. The single upload shows that the drain does not retry it in the same run.
  EXPECT_EQ(pusher.runOnce(), (Outcomes{{uuid(1), Outcome::pushed(1)}}));
  EXPECT_EQ(service.uploadedOperations().size(), 1u);
  EXPECT_EQ(statusOf(uuid(1)), "pending");
}

TEST_F(LumtaraPusherTest, AnUnreadableQueueEndsTheDrainWithTheOutcomesSoFar) {
  queueSaves(2);
  // The queue's order can no longer be read; acknowledging needs no such column.
  service.duringUpload = [&] {
    // The hook clears itself, so only the first upload renames the column.
    service.duringUpload = nullptr;
    store.dbWriter().write(
        [&](Connection& db) { db.execute("ALTER TABLE lumtara_checkpoint_queue RENAME COLUMN created_at TO queued"); });
  };
  auto pusher = makePusher();
  // uuid(1) is acknowledged and reported. Reading the next row then fails on the renamed column,
  // which ends the drain with a log line instead of an exception.
  EXPECT_EQ(pusher.runOnce(), (Outcomes{{uuid(1), Outcome::pushed(1)}}));
  EXPECT_TRUE(log.contains("Lumtara Save queue unavailable"));
}

TEST_F(LumtaraPusherTest, ARowThatFailsItsChecksIsBlockedWithOneLineAndTheDrainGoesOn) {
  // Rows another program wrote, each as the oldest of the owner's queue unless `behind`, ahead
  // of (or behind) one valid save.
  const std::string badOperation = uuid(50);
  const std::string valid = payloadFor(badOperation);
  auto withSchema2 = checkpointPayload(badOperation);
  withSchema2["checkpoint"]["schemaVersion"] = 2;
  std::string notUTF8 = valid;
  // Splices in two bytes that never occur in UTF-8, inside a string value, so the payload breaks
  // only its encoding.
  notUTF8.replace(notUTF8.find("Harbour"), 7, "Harb\xff\xfeour");
  struct Case {
    const char* name;
    std::string operation;
    std::string project;
    std::string payload;
    std::optional<std::string> payloadHash;  // none: the payload's own
    bool behind;
    std::string logged;
  };
  const std::string blockedPrefix = "Lumtara Save blocked queued operation \"" + badOperation + "\": ";
  // Each case breaks one check, and the expected line shows its message. The case with a broken
  // operation id shows that the logged id escapes a newline, a quote and a non-ASCII byte as \xNN.
  const Case cases[] = {
      {"wrong payload_hash", badOperation, kProjectID, valid, LumtaraCheckpointRequest::digest("other bytes"), false,
       blockedPrefix + "payload does not match its payload_hash"},
      {"not JSON", badOperation, kProjectID, "{\"operationId\":", std::nullopt, false,
       blockedPrefix + "payload is not JSON"},
      {"nested a million deep", badOperation, kProjectID, std::string(1000000, '[') + std::string(1000000, ']'),
       std::nullopt, false, blockedPrefix + "payload nests too deep"},
      {"not UTF-8", badOperation, kProjectID, notUTF8, std::nullopt, false,
       blockedPrefix + "payload is not valid UTF-8"},
      {"over 64 MiB", badOperation, kProjectID, std::string(LumtaraCheckpointRequest::kMaxPayloadBytes + 1, ' '),
       std::nullopt, false, blockedPrefix + "payload is over 64 MiB"},
      {"project id ../../etc", badOperation, "../../etc", valid, std::nullopt, false,
       blockedPrefix + "project_id is not a UUID"},
      {"a payload rule broken", badOperation, kProjectID, withSchema2.dump(), std::nullopt, false,
       blockedPrefix + "payload breaks a checkpoint rule"},
      {"stored under another operation", uuid(51), kProjectID, valid, std::nullopt, false,
       "Lumtara Save blocked queued operation \"" + uuid(51) + "\": operation_id is not the payload's operationId"},
      {"an operation id that breaks the line", "bad\n\"id\"\xff", kProjectID, "{", std::nullopt, false,
       "Lumtara Save blocked queued operation \"bad\\x0a\\x22id\\x22\\xff\": payload is not JSON"},
      {"behind the valid save", badOperation, kProjectID, "{", std::nullopt, true,
       blockedPrefix + "payload is not JSON"},
  };
  for (const auto& c : cases) {
    store.dbWriter().write([&](Connection& db) {
      db.execute("DELETE FROM lumtara_checkpoint_queue");
      // A 2000 created_at puts the bad row ahead of the save enqueued next; 2999 puts it behind.
      // Either way it is blocked in the same drain.
      db.execute(
          "INSERT INTO lumtara_checkpoint_queue (operation_id,owner_id,project_id,payload,payload_hash,created_at)\n"
          "VALUES (?,?,?,CAST(? AS BLOB),?,?)",
          c.operation, kOwner, c.project, c.payload,
          c.payloadHash.value_or(LumtaraCheckpointRequest::digest(c.payload)),
          c.behind ? "2999-01-01 00:00:00.000" : "2000-01-01 00:00:00.000");
    });
    queue.enqueue(kOwner, kProjectID, payloadFor(uuid(1)));
    log.clear();
    FakeCloudSave caseService(kOwner);
    LumtaraPusher pusher(
        queue, caseService.client(), [] { return std::optional<std::string>(kOwner); }, log.function(), center);
    // Only the valid save gets an outcome; the blocked row is absent from the map.
    EXPECT_EQ(pusher.runOnce(), (Outcomes{{uuid(1), Outcome::pushed(1)}})) << c.name;
    EXPECT_EQ(statusOf(c.operation), "blocked") << c.name;
    EXPECT_EQ(statusOf(uuid(1)), "acknowledged") << c.name;
    // Exactly one log line for the blocked row.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.name;
    // The next drain neither sends nor blocks nor logs the row again.
    queue.enqueue(kOwner, kProjectID, payloadFor(uuid(2), 1));
    EXPECT_EQ(pusher.runOnce(), (Outcomes{{uuid(2), Outcome::pushed(2)}})) << c.name;
    EXPECT_EQ(caseService.uploadedOperations(), (std::vector<std::string>{uuid(1), uuid(2)})) << c.name;
    // Still one line: the second drain skips the blocked row silently.
    EXPECT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_EQ(statusOf(c.operation), "blocked") << c.name;
  }
}

TEST_F(LumtaraPusherTest, ASecondDrainMeanwhileReturnsAtOnce) {
  queueSaves(1);
  std::promise<void> uploading;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Signals that the upload has begun, then holds the first drain inside it until released.
  service.duringUpload = [&] {
    uploading.set_value();
    released.wait();
  };
  auto pusher = makePusher();
  auto first = std::async(std::launch::async, [&] { return pusher.runOnce(); });
  uploading.get_future().wait();
  EXPECT_TRUE(pusher.isRunning());
  // While the first drain is held, a second runOnce on the same pusher returns an empty map
  // without waiting or uploading.
  EXPECT_TRUE(pusher.runOnce().empty());
  release.set_value();
  // Once released, the first drain completes normally with its receipt.
  EXPECT_EQ(first.get(), (Outcomes{{uuid(1), Outcome::pushed(1)}}));
  EXPECT_FALSE(pusher.isRunning());
}

}  // namespace
