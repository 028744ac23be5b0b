/*
 * Tests LumtaraQueries against a real AgentStore opened in a temporary folder with the six schema
 * migrations, covering lookup by ID, merging of remote metadata, upserts, listing, push
 * bookkeeping and re-keying. The fixture gives the queries a clock that returns the fixed `now`
 * and a notifier that records each scope's notification name under a mutex. Tests can then check
 * both the stored rows and which changes were announced. Rows are seeded straight through the
 * store writer, so each test sets every timestamp itself. An erased owner is set up by inserting
 * the SHA-256 hex of its id into the deleted-owners table.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraCheckpointRequest.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/lumtara/LumtaraID.h"
#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/lumtara/LumtaraSchema.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::lumtara;
using quorlin::platform::Date;
using quorlin::platform::sqlite::Connection;

namespace {

// The same UUID in upper and lower case; the tests expect rows keyed by the lower-case spelling to
// be found through either spelling.
const std::string kCapital = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::string kSmall = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// The parse result is dereferenced unchecked, so every literal passed here must be a valid store
// date.
Date at(const char* text) { return *quorlin::platform::parseStoreDate(text); }

quorlin::store::AgentStore projectStore(const std::filesystem::path& folder) {
  using namespace LumtaraSchema;
  using namespace LumtaraCheckpointSchema;
  // Migrations are listed in version order, each key paired with its schema step.
  return quorlin::store::AgentStore(folder, {{kV1, v1},
                                             {kV2RemoteVersion, v2RemoteVersion},
                                             {kV3CanonicalIDs, v3CanonicalIDs},
                                             {kV4PushBlocked, v4PushBlocked},
                                             {kV5ExplicitCheckpointQueue, v5ExplicitCheckpointQueue},
                                             {kV6ProjectSaveCancellation, v6ProjectSaveCancellation}});
}

class LumtaraQueriesTest : public ::testing::Test {
 protected:
  // Takes the same mutex as the notifier lambda, so clearing cannot interleave with a post.
  void clearNotificationsForTest() {
    std::lock_guard lock(mutex);
    posted.clear();
  }
  // Returns a copy taken under the lock, so assertions never read the vector while the notifier
  // appends.
  std::vector<std::string> notifications() {
    std::lock_guard lock(mutex);
    return posted;
  }
  void put(const LumtaraProjectRow& row) {
    // Inserts through the row itself rather than through LumtaraQueries, so nothing is posted and
    // the id is stored exactly as given.
    store.dbWriter().write([&](Connection& db) { row.insert(db); });
  }
  void eraseOwner(const std::string& owner) {
    store.dbWriter().write([&](Connection& db) {
      // Date{} stands as the deletion time; these tests only need the owner's hash to be present.
      db.execute("INSERT INTO lumtara_checkpoint_deleted_owners (owner_id, deleted_at) VALUES (?, ?)",
                 quorlin::platform::sha256Hex(owner), Date{});
    });
  }
  std::int64_t rowCount() {
    return store.dbWriter().read([](Connection& db) {
      // Counts every row whatever its owner, so it also catches stray writes under another id or
      // owner.
      auto count = db.prepare("SELECT COUNT(*) FROM lumtara_projects");
      count.step();
      return count.column<std::int64_t>(0);
    });
  }

  quorlin::testing::TemporaryFolder folder;
  // Members are built in declaration order, so this must follow folder, and queries below must
  // follow store, now, mutex and posted.
  quorlin::store::AgentStore store = projectStore(folder.path());
  Date now = at("2025-03-04 05:06:07.123");
  std::mutex mutex;
  std::vector<std::string> posted;
  // The clock lambda reads `now` on each call, so a test that reassigns `now` changes the time the
  // queries use.
  LumtaraQueries queries{store, [this] { return now; },
                         [this](const quorlin::store::StoreScope& scope) {
                           std::lock_guard lock(mutex);
                           posted.push_back(scope.notificationName());
                         }};
};

// A UUID is matched in any case once canonicalized; any other id must match byte for byte.
TEST_F(LumtaraQueriesTest, GetFindsTheCanonicalRowWhateverTheCaseOfAUUID) {
  put({kSmall, "owner", "Blocking", "{}", now, now});
  put({"Plain-Id", "owner", "Other", "{}", now, now});
  ASSERT_TRUE(queries.get(kCapital).has_value());
  EXPECT_EQ(queries.get(kCapital)->title, "Blocking");
  EXPECT_TRUE(queries.get("Plain-Id").has_value());
  EXPECT_FALSE(queries.get("plain-id").has_value());  // not a UUID: exact match only
  EXPECT_FALSE(queries.get("missing").has_value());
}

TEST_F(LumtaraQueriesTest, AMissingProjectGetsAStubUnderTheCanonicalIDAtTheEarlierTime) {
  Date future = at("2030-01-01 00:00:00.000");
  // The remote time lies in 2030, after the clock's `now`, so the stub takes `now` as its created,
  // updated and synced times.
  EXPECT_TRUE(queries.mergeRemoteMetadata(kCapital, "owner", "Listed", future));
  auto row = queries.get(kSmall);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (LumtaraProjectRow{kSmall, "owner", "Listed", "{}", now, now, now}));
  EXPECT_EQ(notifications(), std::vector<std::string>{"com.quorlin.store.lumtara.owner.changed"});
}

// A remote title is merged only into a row whose updated and synced times are equal; the
// never-synced, locally edited and already-equal rows stay untouched.
TEST_F(LumtaraQueriesTest, MergeRules) {
  Date earlier = at("2025-03-01 00:00:00.000");
  Date listed = at("2025-03-02 00:00:00.000");
  struct Case {
    const char* name;
    LumtaraProjectRow stored;
    bool changes;
  };
  const Case cases[] = {
      {"never uploaded", {kSmall, "o", "Local", "{\"a\":1}", earlier, earlier, std::nullopt}, false},
      {"edited after upload", {kSmall, "o", "Local", "{\"a\":1}", earlier, listed, earlier}, false},
      {"already the same", {kSmall, "o", "Listed", "{\"a\":1}", earlier, listed, listed}, false},
      {"clean, other title", {kSmall, "o", "Old", "{\"a\":1}", earlier, earlier, earlier, 7}, true},
  };
  for (const auto& c : cases) {
    // Clearing the table makes each case start alone; the raw delete posts nothing.
    store.dbWriter().write([](Connection& db) { db.exec("DELETE FROM lumtara_projects"); });
    put(c.stored);
    EXPECT_EQ(queries.mergeRemoteMetadata(kCapital, "o", "Listed", listed), c.changes) << c.name;
    auto row = queries.get(kSmall);
    ASSERT_TRUE(row.has_value()) << c.name;
    if (!c.changes) {
      EXPECT_EQ(*row, c.stored) << c.name;
      continue;
    }
    auto expected = c.stored;
    expected.title = "Listed";
    expected.updatedAt = listed;
    expected.syncedAt = listed;
    // The stored remote version 7 must survive the merge along with the data and created time.
    EXPECT_EQ(*row, expected) << c.name;  // data, created time and remote version kept
  }
  // Only the clean case changes a row, so exactly one notification is expected across all four.
  EXPECT_EQ(notifications().size(), 1u);
}

// The erased list is keyed by owner, so the same project id is still accepted for a different
// owner.
TEST_F(LumtaraQueriesTest, AnErasedOwnerIsLeftAlone) {
  store.dbWriter().write([](Connection& db) {
    db.execute("INSERT INTO lumtara_checkpoint_deleted_owners (owner_id, deleted_at) VALUES (?, ?)",
               quorlin::platform::sha256Hex("gone"), Date{});
  });
  EXPECT_FALSE(queries.mergeRemoteMetadata(kSmall, "gone", "Listed", now));
  EXPECT_FALSE(queries.get(kSmall).has_value());
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(queries.mergeRemoteMetadata(kSmall, "still-here", "Listed", now));
}

// Three upserts, two under the upper-case id and one under the lower-case id, must all land on one
// row, and each upsert posts once.
TEST_F(LumtaraQueriesTest, UpsertStoresUnderTheCanonicalIDAndNotifiesAfterTheCommit) {
  LumtaraProjectRow row{kCapital, "owner", "First", "{}", now, now};
  queries.upsert(row);
  EXPECT_EQ(row.id, kCapital);  // the caller's row stays as it was
  row.title = "Second";
  queries.upsert(row);
  row.id = kSmall;
  row.data = "{\"a\":1}";
  queries.upsert(row);
  EXPECT_EQ(rowCount(), 1);
  // The stored row compares equal to `row`, whose id is now kSmall, so the canonical lower-case id
  // is what is kept.
  EXPECT_EQ(*queries.get(kCapital), row);
  EXPECT_EQ(notifications(), std::vector<std::string>(3, "com.quorlin.store.lumtara.owner.changed"));

  queries.upsert({"Slug-Id", "owner", "Slug", "{}", now, now});
  EXPECT_TRUE(queries.get("Slug-Id").has_value());
  EXPECT_FALSE(queries.get("slug-id").has_value());
}

TEST_F(LumtaraQueriesTest, AnErasedOwnersUpsertIsRefusedAndWritesNothing) {
  eraseOwner("gone");
  try {
    queries.upsert({kSmall, "gone", "Scene", "{}", now, now});
    FAIL() << "an erased owner's row was stored";
  } catch (const LumtaraCheckpointRequest::QueueError& error) {
    // The refusal comes out as an invalidRequest queue error, not as a quiet no-op.
    EXPECT_EQ(error, LumtaraCheckpointRequest::QueueError::invalidRequest());
  }
  EXPECT_EQ(rowCount(), 0);
  EXPECT_TRUE(notifications().empty());
}

TEST_F(LumtaraQueriesTest, ListMetadataIsTheOwnersNewestFirstWithinTheLimit) {
  Date t1 = at("2025-01-01 00:00:00.000"), t2 = at("2025-01-02 00:00:00.000"), t3 = at("2025-01-03 00:00:00.000");
  // Row a has the oldest update time t1 even though it synced at t2, so it sorts last.
  put({"a", "me", "A", "{}", t1, t1, t2});
  put({"b", "me", "B", "{}", t1, t3});
  put({"c", "me", "C", "{}", t1, t2});
  put({"d", "someone else", "D", "{}", t1, t3});
  const std::vector<LumtaraProjectMeta> all = {{"b", "B", t3}, {"c", "C", t2}, {"a", "A", t1, t2}};
  const struct {
    std::optional<std::int64_t> limit;
    std::size_t count;
  } cases[] = {{std::nullopt, 3}, {0, 3}, {-4, 3}, {1, 1}, {2, 2}, {50, 3}};
  for (const auto& c : cases) {
    auto listed = queries.listMetadata("me", c.limit);
    // 99 marks the no-limit case in the failure message.
    EXPECT_EQ(listed, std::vector<LumtaraProjectMeta>(all.begin(), all.begin() + c.count)) << c.limit.value_or(99);
  }
  EXPECT_TRUE(queries.listMetadata("nobody").empty());
  // list returns full rows in the same newest-first order.
  EXPECT_EQ(queries.list("me").size(), 3u);
  EXPECT_EQ(queries.list("me").front().id, "b");
}

TEST_F(LumtaraQueriesTest, PendingPushFollowsTheSyncAndBlockTimes) {
  Date t1 = at("2025-01-01 00:00:00.000"), t2 = at("2025-01-02 00:00:00.000"), t3 = at("2025-01-03 00:00:00.000");
  const struct {
    const char* id;
    Date updated;
    std::optional<Date> synced;
    std::optional<Date> blocked;
    bool pending;
  } cases[] = {
      {"never-synced", t2, std::nullopt, std::nullopt, true},
      {"in-step", t2, t2, std::nullopt, false},
      {"edited-after-sync", t3, t1, std::nullopt, true},
      {"blocked-at-edit", t2, std::nullopt, t2, false},
      {"blocked-after-edit", t2, t1, t3, false},
      {"edited-after-block", t3, t1, t2, true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // Remote version is left empty so only the sync and block times decide the result.
    put({c.id, "me", c.id, "{}", t1, c.updated, c.synced, std::nullopt, c.blocked});
    if (c.pending) expected.push_back(c.id);
  }
  std::vector<std::string> pending;
  // The two t3 rows tie on update time; the expectation lists them in insertion order.
  for (const auto& row : queries.pendingPush("me")) pending.push_back(row.id);
  // Oldest update first.
  EXPECT_EQ(pending, (std::vector<std::string>{"never-synced", "edited-after-sync", "edited-after-block"}));

  // Marking pushed sets the sync time and remote version and clears the block, which drops the
  // pending count from 3 to 2.
  queries.markPushed("edited-after-block", 9, t3);
  auto pushed = queries.get("edited-after-block");
  EXPECT_EQ(pushed->syncedAt, t3);
  EXPECT_EQ(pushed->remoteVersion, 9);
  EXPECT_FALSE(pushed->pushBlockedAt.has_value());
  EXPECT_EQ(queries.pendingPush("me").size(), 2u);
  // Cleared so the check below covers only markPushBlocked.
  clearNotificationsForTest();
  // The block time t2 equals never-synced's update time, which counts as blocked.
  queries.markPushBlocked("never-synced", t2);
  EXPECT_EQ(queries.pendingPush("me").size(), 1u);
  EXPECT_TRUE(notifications().empty());  // a block is never announced
}

TEST_F(LumtaraQueriesTest, MoveToFreshIDReKeysTheRowAsNeverSynced) {
  Date t1 = at("2025-01-01 00:00:00.000"), t2 = at("2025-01-02 00:00:00.000");
  put({kSmall, "me", "Moved", "{\"x\":1}", t1, t2, t2, 4, t2});
  // Re-keying is expected to keep owner, title, data and both dates while dropping the sync time,
  // remote version and block, so the row is pending again.
  auto fresh = queries.moveToFreshID(kCapital);
  ASSERT_TRUE(fresh.has_value());
  // 36 characters is the length of a hyphenated UUID.
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ(*fresh, LumtaraID::canonical(*fresh));
  EXPECT_FALSE(queries.get(kSmall).has_value());
  EXPECT_EQ(*queries.get(*fresh), (LumtaraProjectRow{*fresh, "me", "Moved", "{\"x\":1}", t1, t2}));
  EXPECT_EQ(queries.pendingPush("me").size(), 1u);
  EXPECT_EQ(notifications(), std::vector<std::string>{"com.quorlin.store.lumtara.me.changed"});

  queries.replaceData(*fresh, "{\"y\":2}");
  EXPECT_EQ(queries.get(*fresh)->data, "{\"y\":2}");
  // replaceData leaves the update time at t2 even though the clock reads a later `now`.
  EXPECT_EQ(queries.get(*fresh)->updatedAt, t2);
  queries.remove(*fresh);
  EXPECT_FALSE(queries.get(*fresh).has_value());
  // Move, replaceData and remove each post once.
  EXPECT_EQ(notifications().size(), 3u);
}

// Every mutator is given an unknown id; none may write a row or post.
TEST_F(LumtaraQueriesTest, AnIDThatNamesNoRowChangesAndPostsNothing) {
  put({"kept", "me", "Kept", "{}", now, now});
  queries.replaceData("missing", "{}");
  queries.markPushBlocked("missing", now);
  queries.markPushed("missing", 1, now);
  EXPECT_FALSE(queries.moveToFreshID("missing").has_value());
  queries.remove("missing");
  queries.remove("KEPT");  // not a UUID: exact match only
  EXPECT_EQ(rowCount(), 1);
  EXPECT_TRUE(notifications().empty());
}

}  // namespace
