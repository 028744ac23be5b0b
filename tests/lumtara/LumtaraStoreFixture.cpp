/*
 * Builds the shared fixture for the Lumtara tool tests. It provides a temporary AgentStore
 * migrated through six project and checkpoint migrations. Its LumtaraQueries read the fixture's
 * now as their clock and report each notification name into a list guarded by a mutex. The tool
 * module is registered on first use, and tools can then be called through their handlers directly
 * or over the wire through a permissive registry call. expectRows drives table-driven argument
 * tests: for each row it resets the table to one scene "S" and checks the result and stored keys,
 * or the refusal together with an unchanged table and no notifications.
 */
#include "LumtaraStoreFixture.h"

#include <regex>

#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/lumtara/LumtaraSchema.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::lumtara::testing {

using platform::sqlite::Connection;

namespace {

// The value with every UUID text in it, of either case, written "<uuid>".
Json withNewIDsMarked(Json value) {
  // Matches hex digits of either case, so generated ids compare as "<uuid>" whatever case they
  // use.
  static const std::regex uuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  if (value.is_string() && std::regex_match(value.get<std::string>(), uuid)) return "<uuid>";
  // Recurses into arrays and objects, rewriting each element value in place; object keys are left
  // as they are.
  if (value.is_structured())
    for (auto& element : value) element = withNewIDsMarked(std::move(element));
  return value;
}

}  // namespace

platform::Date storeDate(const char* text) { return *platform::parseStoreDate(text); }

store::AgentStore lumtaraStore(const std::filesystem::path& folder) {
  using namespace LumtaraSchema;
  using namespace LumtaraCheckpointSchema;
  // The migrations are listed in order: the first four shape the project table and the last two
  // come from the checkpoint schema.
  return store::AgentStore(folder, {{kV1, v1},
                                    {kV2RemoteVersion, v2RemoteVersion},
                                    {kV3CanonicalIDs, v3CanonicalIDs},
                                    {kV4PushBlocked, v4PushBlocked},
                                    {kV5ExplicitCheckpointQueue, v5ExplicitCheckpointQueue},
                                    {kV6ProjectSaveCancellation, v6ProjectSaveCancellation}});
}

// The queries' clock lambda reads now on every call, so a test that changes now moves the clock.
// The members are declared before queries, so now, mutex and posted exist before these lambdas can
// run.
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
  // Returns a copy, so the caller reads the list without holding the lock.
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
    // A missing row yields the marker text "<no row>" rather than throwing.
    return row ? row->data : std::string("<no row>");
  });
}

void LumtaraStoreFixture::putScene(const std::string& id, const Json& document, const std::string& owner) {
  // The row gets the title "Scene", data encoded with SnapshotCodec, and now as both its created
  // and updated time.
  put({id, owner, "Scene", store::SnapshotCodec::encode(document), now, now});
}

void LumtaraStoreFixture::eraseOwner(const std::string& owner) {
  store.dbWriter().write([&](Connection& db) {
    // The deleted-owners table stores the SHA-256 hex of the owner, not the owner text itself.
    db.execute("INSERT INTO lumtara_checkpoint_deleted_owners (owner_id, deleted_at) VALUES (?, ?)",
               platform::sha256Hex(owner), now);
  });
}

void LumtaraStoreFixture::registerModule() {
  // A non-empty tools_ map means the module is already registered, so repeated calls register it
  // only once.
  if (!tools_.empty()) return;
  auto module = std::make_shared<LumtaraToolModule>(queries, registry, providers);
  registry->registerModule(module);
  for (auto& tool : module->tools()) tools_.emplace(tool.name, std::move(tool));
}

Json LumtaraStoreFixture::call(const std::string& name, const Json& arguments, const std::string& caller) {
  registerModule();
  auto tool = tools_.find(name);
  // An unknown tool name throws a runtime_error naming the tool.
  if (tool == tools_.end()) throw std::runtime_error("no tool " + name);
  return tool->second.handler(arguments, mcp::Identity{caller, std::nullopt}).object();
}

quorlin::testing::ToolOutcome LumtaraStoreFixture::callOverWire(const std::string& name, const Json& arguments,
                                                                const std::string& caller) {
  registerModule();
  // This goes through the registry rather than tools_, but registerModule still has to run first
  // so the module is in the registry.
  return quorlin::testing::permissiveToolResult(registry, caller)(name, arguments);
}

void LumtaraStoreFixture::expectRows(const Json& seed, const std::vector<ArgumentRow>& rows) {
  // Renders every column of every row, one value per line and in id order, so before and after
  // texts can be compared.
  auto table = [&] {
    return store.dbWriter().read([](Connection& db) {
      std::string rows;
      auto statement = db.prepare("SELECT id, owner_id, title, data, updated_at FROM lumtara_projects ORDER BY id");
      while (statement.step())
        for (int column = 0; column < 5; ++column) rows += statement.column<std::string>(column) + "\n";
      return rows;
    });
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool + ": " + row.what + " " + row.arguments.dump());
    // Each row starts from a table that holds only scene "S".
    store.dbWriter().write([](Connection& db) { db.exec("DELETE FROM lumtara_projects"); });
    putScene("S", seed);
    clearNotifications();
    const std::string before = table();
    auto answer = callOverWire(row.tool, row.arguments);
    // A null result in the row means a refusal is expected.
    if (row.result.is_null()) {
      if (!answer.refusal) {
        ADD_FAILURE() << "answered " << answer.result;
        continue;
      }
      EXPECT_EQ(answer.refusal->code, row.code);
      // -32602 is the JSON-RPC invalid-params code. For it only the prefix "message: " is checked,
      // since the text that follows varies; other codes must match in full.
      if (row.code == -32602) {
        EXPECT_EQ(answer.refusal->message.rfind(row.message + ": ", 0), 0u) << answer.refusal->message;
      } else {
        EXPECT_EQ(answer.refusal->message, row.message);
      }
      // A refusal must leave the table unchanged and post no notification.
      EXPECT_EQ(table(), before);
      EXPECT_TRUE(notifications().empty());
      continue;
    }
    if (answer.refusal) {
      ADD_FAILURE() << "refused " << answer.refusal->code << " " << answer.refusal->message;
      continue;
    }
    // UUIDs in the answer are marked before comparing, so rows can expect freshly generated ids.
    EXPECT_EQ(withNewIDsMarked(answer.result), row.result);
    // A non-object stored value skips the document check. Otherwise each listed key of
    // row.storedID's stored document is compared, with its UUIDs marked.
    if (!row.stored.is_object()) continue;
    Json document = platform::readJson(dataOf(row.storedID));
    for (const auto& [key, value] : row.stored.items()) EXPECT_EQ(withNewIDsMarked(document[key]), value) << key;
  }
}

// Catches only std::exception and returns its what(); an empty text means the call returned
// normally.
std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace quorlin::lumtara::testing
