#include "LumtaraStoreFixture.h"

#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/lumtara/LumtaraSchema.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara::testing {

using platform::sqlite::Connection;

platform::Date storeDate(const char* text) { return *platform::parseStoreDate(text); }

store::AgentStore lumtaraStore(const std::filesystem::path& folder) {
  using namespace LumtaraSchema;
  using namespace LumtaraCheckpointSchema;
  return store::AgentStore(folder, {{kV1, v1},
                                    {kV2RemoteVersion, v2RemoteVersion},
                                    {kV3CanonicalIDs, v3CanonicalIDs},
                                    {kV4PushBlocked, v4PushBlocked},
                                    {kV5ExplicitCheckpointQueue, v5ExplicitCheckpointQueue},
                                    {kV6ProjectSaveCancellation, v6ProjectSaveCancellation}});
}

LumtaraStoreFixture::LumtaraStoreFixture()
    : store(lumtaraStore(folder.path())),
      now(storeDate("2025-03-04 05:06:07.123")),
      queries(
          store, [this] { return now; },
          [this](const store::StoreScope& scope) {
            std::lock_guard lock(mutex);
            posted.push_back(scope.notificationName());
          }) {}

std::vector<std::string> LumtaraStoreFixture::notifications() {
  std::lock_guard lock(mutex);
  return posted;
}

void LumtaraStoreFixture::clearNotifications() {
  std::lock_guard lock(mutex);
  posted.clear();
}

void LumtaraStoreFixture::put(const LumtaraProjectRow& row) {
  store.dbWriter().write([&](Connection& db) { row.insert(db); });
}

std::string LumtaraStoreFixture::dataOf(const std::string& id) {
  return store.dbWriter().read([&](Connection& db) {
    auto row = LumtaraProjectRow::fetch(db, id);
    return row ? row->data : std::string("<no row>");
  });
}

void LumtaraStoreFixture::putScene(const std::string& id, const Json& document, const std::string& owner) {
  put({id, owner, "Scene", store::SnapshotCodec::encode(document), now, now});
}

void LumtaraStoreFixture::eraseOwner(const std::string& owner) {
  store.dbWriter().write([&](Connection& db) {
    db.execute("INSERT INTO lumtara_checkpoint_deleted_owners (owner_id, deleted_at) VALUES (?, ?)",
               platform::sha256Hex(owner), now);
  });
}

Json LumtaraStoreFixture::call(const std::string& name, const Json& arguments, const std::string& caller) {
  if (tools_.empty()) {
    auto module = std::make_shared<LumtaraToolModule>(queries, registry, providers);
    registry->registerModule(module);
    for (auto& tool : module->tools()) tools_.emplace(tool.name, std::move(tool));
  }
  auto tool = tools_.find(name);
  if (tool == tools_.end()) throw std::runtime_error("no tool " + name);
  return tool->second.handler(arguments, mcp::Identity{caller, std::nullopt}).object();
}

std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace quorlin::lumtara::testing
