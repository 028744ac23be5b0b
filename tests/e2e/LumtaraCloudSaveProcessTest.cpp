// Cloud saves queued by another program of the product family reach the fake previsualisation
// API through the running agent: the test program is that other program, writing the shared
// database file and posting the cross-process notice.
#include <gtest/gtest.h>

#include <thread>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "e2e/AgentHarness.h"
#include "lumtara/CheckpointFixture.h"

using namespace quorlin::e2e;
using quorlin::lumtara::LumtaraCheckpointQueue;
using quorlin::platform::sqlite::Connection;
namespace platform = quorlin::platform;

namespace {

constexpr const char* kUser = "auth0|e2e-cloudsave";
constexpr const char* kOtherUser = "auth0|e2e-cloudsave-2";
constexpr const char* kProject = "6f1c2b3a-0d4e-4f5a-8b6c-7d8e9f0a1b2c";
constexpr const char* kOtherProject = "11111111-2222-4333-8444-555555555555";
// Within seconds of the notice, on a loopback service.
constexpr Patience kSavePatience = kPatience;

using quorlin::lumtara::testing::uuid;

std::string payload(int operation, long long expectedRevision, const std::string& project = kProject) {
  auto parts = quorlin::lumtara::testing::saveParts(operation, expectedRevision, project);
  parts.archive = "archive of save " + std::to_string(operation);
  return checkpointPayload(parts).dump();
}

bool waitUntil(const std::function<bool()>& condition, Patience patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct LumtaraCloudSaveProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::unique_ptr<ChildProcess> agent;
  std::optional<quorlin::store::AgentStore> store;

  void SetUp() override {
    fake.signIn(home, kUser);
    agent = startAgent(home, &fake, freePort());
    // The agent makes the container; this program opens the same file afterwards.
    ASSERT_TRUE(home.waitForLog("agent store opened OK")) << home.root();
    store.emplace(home.container(), quorlin::app::agentMigrations());
  }
  void TearDown() override {
    if (!agent) return;
    awaitSchemeRegistration(home);
    agent->terminate();
    EXPECT_TRUE(agent->waitForExit(std::chrono::milliseconds(0)).has_value());
  }

  LumtaraCheckpointQueue queue() { return LumtaraCheckpointQueue(*store); }
  void announce() {
    platform::CrossProcessNotifications centre(home.runtimeDir() / "quorlin");
    centre.post(quorlin::lumtara::LumtaraPushClient::pendingNotice);
  }
  // status and receipt of a row
  std::pair<std::string, std::string> row(const std::string& owner, const std::string& operation) {
    return store->dbWriter().read([&](Connection& db) {
      auto statement = db.prepare(
          "SELECT status, CAST(receipt AS TEXT) FROM lumtara_checkpoint_queue WHERE owner_id=? AND operation_id=?");
      statement.bindAll(owner, operation);
      if (!statement.step()) return std::make_pair(std::string("none"), std::string());
      return std::make_pair(statement.column<std::string>(0),
                            statement.column<std::optional<std::string>>(1).value_or(""));
    });
  }
  Json control(const std::string& path) {
    platform::HttpRequest request;
    request.url = fake.base() + path;
    request.timeout = kPatience;
    return Json::parse(platform::makeCurlSend()(request).body);
  }
  std::vector<Json> uploads() {
    std::vector<Json> found;
    for (const auto& request : control("/__control/lumtara/requests"))
      if (request["method"] == "PUT") found.push_back(request);
    return found;
  }
  std::size_t uploadsOf(const std::string& operation) {
    std::size_t count = 0;
    for (const auto& upload : uploads())
      if (Json::parse(upload["body"].get<std::string>()).value("operationId", std::string()) == operation) ++count;
    return count;
  }
};

TEST_F(LumtaraCloudSaveProcessTest, AQueuedSaveIsUploadedAndAcknowledgedWithItsReceipt) {
  auto queued = queue().enqueue(kUser, kProject, payload(1, 0));
  announce();
  ASSERT_TRUE(waitUntil([&] { return row(kUser, uuid(1)).first == "acknowledged"; }, kSavePatience)) << home.root();
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], std::string("/api/v1/projects/") + kProject + "/checkpoints");
  EXPECT_EQ(sent[0]["body"], queued.payload());
  EXPECT_EQ(sent[0]["headers"]["X-Lumtara-Source"], "mac");
  EXPECT_EQ(sent[0]["headers"]["Content-Type"], "application/json");
  auto receipt = Json::parse(row(kUser, uuid(1)).second);
  EXPECT_EQ(receipt["committedManifestRevision"], 1);
  EXPECT_EQ(receipt["checkpointId"], uuid(1001));
}

TEST_F(LumtaraCloudSaveProcessTest, SavesQueuedWhileTheAgentDrainsAreAllUploadedInOrder) {
  // This program queues while the agent drains the same file: each save needs the revision the
  // one before commits, so one out of order would be refused and blocked.
  constexpr int kSaves = 20;
  for (int i = 1; i <= kSaves; ++i) {
    queue().enqueue(kUser, kProject, payload(i, i - 1));
    announce();
  }
  ASSERT_TRUE(waitUntil([&] { return row(kUser, uuid(kSaves)).first == "acknowledged"; }, kSavePatience))
      << home.root();
  for (int i = 1; i <= kSaves; ++i) EXPECT_EQ(row(kUser, uuid(i)).first, "acknowledged") << i;
  EXPECT_EQ(control("/__control/lumtara/revisions")[kProject], kSaves);
}

TEST_F(LumtaraCloudSaveProcessTest, AnAccountChangeMidUploadStopsTheDrainAndTheNewAccountsRunFollows) {
  fake.control("lumtara", {{"uploadDelayMs", 1500}});
  queue().enqueue(kUser, kProject, payload(1, 0));
  queue().enqueue(kOtherUser, kOtherProject, payload(2, 0, kOtherProject));
  announce();
  ASSERT_TRUE(waitUntil([&] { return uploads().size() == 1; }, kSavePatience)) << home.root();
  fake.signIn(home, kOtherUser);
  announceSignInChange(home);
  ASSERT_TRUE(waitUntil([&] { return row(kOtherUser, uuid(2)).first == "acknowledged"; }, kSavePatience))
      << home.root();
  // The first account's save was committed by the service, but its receipt was dropped.
  EXPECT_EQ(row(kUser, uuid(1)).first, "pending");
  EXPECT_TRUE(home.waitForLog("Lumtara explicit Cloud Save remains pending"));
}

// A row this program wrote by hand, which no save can come from, stands oldest in the queue: the
// agent blocks it with one log line and uploads the save behind it.
TEST_F(LumtaraCloudSaveProcessTest, AMalformedRowAheadOfASaveIsBlockedAndTheSaveUploaded) {
  auto bytes = payload(9, 0);
  store->dbWriter().write([&](Connection& db) {
    db.execute(
        "INSERT INTO lumtara_checkpoint_queue (operation_id,owner_id,project_id,payload,payload_hash,created_at)\n"
        "VALUES (?,?,?,CAST(? AS BLOB),?,?)",
        uuid(9), kUser, "../../etc", bytes, quorlin::lumtara::LumtaraCheckpointRequest::digest(bytes),
        "2000-01-01 00:00:00.000");
  });
  queue().enqueue(kUser, kProject, payload(1, 0));
  announce();
  ASSERT_TRUE(waitUntil([&] { return row(kUser, uuid(1)).first == "acknowledged"; }, kSavePatience)) << home.root();
  EXPECT_EQ(row(kUser, uuid(9)).first, "blocked");
  EXPECT_TRUE(home.waitForLog("Lumtara Save blocked queued operation \"" + uuid(9) + "\": project_id is not a UUID"));
  EXPECT_EQ(home.countInLog("Lumtara Save blocked queued operation"), 1u);
  EXPECT_EQ(uploadsOf(uuid(9)), 0u);
}

// A reply cut off mid-way and a receipt that does not match leave the save pending; the next
// notice runs again at once, and the service's answer to the same save again is its receipt.
TEST_F(LumtaraCloudSaveProcessTest, ACutReplyOrABadReceiptLeavesTheSavePendingUntilTheNextRun) {
  const char* scripts[] = {"drop", "badReceipts"};
  int operation = 0;
  for (const char* script : scripts) {
    ++operation;
    std::size_t failures = home.countInLog("Lumtara explicit Cloud Save remains pending");
    fake.control("lumtara", {{script, 1}});
    queue().enqueue(kUser, kProject, payload(operation, operation - 1));
    announce();
    ASSERT_TRUE(home.waitForLog("Lumtara explicit Cloud Save remains pending", kSavePatience, failures + 1))
        << script << " " << home.root();
    // The next run may already be under way: a notice that came during the failing run (the
    // start-up's own run may overlap this one) folds into one more run right after it. Either
    // way the failing upload acknowledged nothing: the save is pending, or a later upload of it
    // was acknowledged. The row is read first, so such an upload is among those counted next.
    auto status = row(kUser, uuid(operation)).first;
    auto sent = uploadsOf(uuid(operation));
    EXPECT_TRUE(status == "pending" || (status == "acknowledged" && sent == 2))
        << script << " " << status << " " << sent;
    announce();
    ASSERT_TRUE(waitUntil([&] { return row(kUser, uuid(operation)).first == "acknowledged"; }, kSavePatience))
        << script << " " << home.root();
    // The failing upload and the one acknowledged; the receipt kept is the service's true one.
    EXPECT_EQ(uploadsOf(uuid(operation)), 2u) << script;
    EXPECT_EQ(Json::parse(row(kUser, uuid(operation)).second)["committedManifestRevision"], operation) << script;
  }
  EXPECT_EQ(control("/__control/lumtara/revisions")[kProject], 2);
}

}  // namespace
