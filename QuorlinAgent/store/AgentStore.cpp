#include "QuorlinAgent/store/AgentStore.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"

namespace quorlin::store {

using platform::sqlite::Connection;
using platform::sqlite::Migration;

namespace {

constexpr const char* kSchemaVersionKey = "schema_version";
constexpr const char* kCompatibleVersionKey = "compatible_schema_version";

// What the file records; zeros for a file that no program recording its schema has opened.
SchemaVersion recordedSchema(Connection& db) {
  SchemaVersion recorded;
  auto exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'agent_meta'");
  if (!exists.step()) return recorded;
  auto select = db.prepare("SELECT key, value FROM agent_meta WHERE key IN (?, ?)");
  select.bindAll(std::string(kSchemaVersionKey), std::string(kCompatibleVersionKey));
  while (select.step()) {
    int value = static_cast<int>(std::clamp<std::int64_t>(select.column<std::int64_t>(1), 0, INT32_MAX));
    (select.column<std::string>(0) == kSchemaVersionKey ? recorded.version : recorded.compatibleVersion) = value;
  }
  return recorded;
}

void refuseIncompatible(const SchemaVersion& recorded, const SchemaVersion& own, const std::filesystem::path& path) {
  if (recorded.compatibleVersion <= own.version) return;
  throw platform::Error(AgentStore::kErrorDomain, AgentStore::kWrittenByNewerSchema,
                        path.string() + " was written by a newer agent: its schema version " +
                            std::to_string(recorded.version) + " may be written only by agents of schema version " +
                            std::to_string(recorded.compatibleVersion) + " or later, and this agent's is " +
                            std::to_string(own.version) + ". The file was left unchanged.");
}

SchemaVersion newerOf(const SchemaVersion& recorded, const SchemaVersion& own) {
  return {std::max(recorded.version, own.version), std::max(recorded.compatibleVersion, own.compatibleVersion)};
}

}  // namespace

AgentStore::AgentStore(const std::filesystem::path& directory, std::vector<Migration> migrations,
                       std::optional<SchemaVersion> schema) {
  platform::sqlite::Migrator migrator(std::move(migrations));
  // Opening the pool changes nothing in a file any agent has opened before: it is in WAL mode
  // already. So a file refused here is left as it was found.
  auto pool = std::make_shared<platform::sqlite::ConnectionPool>(directory / kFileName);
  std::optional<SchemaVersion> recorded;
  if (schema) {
    recorded = pool->read([](Connection& db) { return recordedSchema(db); });
    refuseIncompatible(*recorded, *schema, pool->path());
  }
  migrator.migrate(*pool);
  // The record only ever rises, so one that already holds this schema needs no write lock.
  if (schema && newerOf(*recorded, *schema) != *recorded) {
    pool->write([&](Connection& db) {
      // Read again under the write lock: another program may have recorded its schema since.
      auto current = recordedSchema(db);
      refuseIncompatible(current, *schema, pool->path());
      auto newer = newerOf(current, *schema);
      if (newer == current) return;
      db.exec(
          "CREATE TABLE IF NOT EXISTS agent_meta (\n"
          "  key TEXT PRIMARY KEY,\n"
          "  value INTEGER NOT NULL\n"
          ")");
      db.execute("INSERT OR REPLACE INTO agent_meta (key, value) VALUES (?, ?)", std::string(kSchemaVersionKey),
                 static_cast<std::int64_t>(newer.version));
      db.execute("INSERT OR REPLACE INTO agent_meta (key, value) VALUES (?, ?)", std::string(kCompatibleVersionKey),
                 static_cast<std::int64_t>(newer.compatibleVersion));
    });
  }
  pool_ = std::move(pool);
}

AgentStore AgentStore::sharedAppGroup(std::string_view appGroupID, std::vector<Migration> migrations,
                                      SchemaVersion schema) {
  auto container = platform::Paths::appGroupContainer(appGroupID);
  if (!container)
    throw platform::Error(kErrorDomain, kNoContainer, "App Group container unavailable for " + std::string(appGroupID));
  return AgentStore(*container, std::move(migrations), schema);
}

}  // namespace quorlin::store
