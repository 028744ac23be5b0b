#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/lumtara/LumtaraSchema.h"
#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::lumtara;
using quorlin::platform::Date;
using quorlin::platform::sqlite::Connection;

namespace {

const std::string kCapital = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::string kSmall = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

Date at(const char* text) { return *quorlin::platform::parseStoreDate(text); }

quorlin::store::AgentStore projectStore(const std::filesystem::path& folder) {
  using namespace LumtaraSchema;
  using namespace LumtaraCheckpointSchema;
  return quorlin::store::AgentStore(folder, {{kV1, v1},
                                             {kV2RemoteVersion, v2RemoteVersion},
                                             {kV3CanonicalIDs, v3CanonicalIDs},
                                             {kV4PushBlocked, v4PushBlocked},
                                             {kV5ExplicitCheckpointQueue, v5ExplicitCheckpointQueue},
                                             {kV6ProjectSaveCancellation, v6ProjectSaveCancellation}});
}

class LumtaraQueriesTest : public ::testing::Test {
 protected:
  std::vector<std::string> notifications() {
    std::lock_guard lock(mutex);
    return posted;
  }
  void put(const LumtaraProjectRow& row) {
    store.dbWriter().write([&](Connection& db) { row.insert(db); });
  }

  quorlin::testing::TemporaryFolder folder;
  quorlin::store::AgentStore store = projectStore(folder.path());
  Date now = at("2025-03-04 05:06:07.123");
  std::mutex mutex;
  std::vector<std::string> posted;
  LumtaraQueries queries{store, [this] { return now; }, [this](const quorlin::store::StoreScope& scope) {
                           std::lock_guard lock(mutex);
                           posted.push_back(scope.notificationName());
                         }};
};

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
  EXPECT_TRUE(queries.mergeRemoteMetadata(kCapital, "owner", "Listed", future));
  auto row = queries.get(kSmall);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (LumtaraProjectRow{kSmall, "owner", "Listed", "{}", now, now, now}));
  EXPECT_EQ(notifications(), std::vector<std::string>{"com.quorlin.store.lumtara.owner.changed"});
}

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
    EXPECT_EQ(*row, expected) << c.name;  // data, created time and remote version kept
  }
  EXPECT_EQ(notifications().size(), 1u);
}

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

}  // namespace
