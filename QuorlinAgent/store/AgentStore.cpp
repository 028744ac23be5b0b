#include "QuorlinAgent/store/AgentStore.h"

#include <sys/stat.h>
#include <unistd.h>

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

// The empty file a failed first open leaves behind; the folder is as it was found.
void forgetEmptyFile(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) ::unlink(path.c_str());
  for (const char* suffix : {"-wal", "-shm"}) {
    auto companion = path.string() + suffix;
    if (::lstat(companion.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
      ::unlink(companion.c_str());
  }
}

SchemaVersion newerOf(const SchemaVersion& recorded, const SchemaVersion& own) {
  return {std::max(recorded.version, own.version), std::max(recorded.compatibleVersion, own.compatibleVersion)};
}

}  // namespace

AgentStore::AgentStore(const std::filesystem::path& directory, std::vector<Migration> migrations,
                       std::optional<SchemaVersion> schema) {
  platform::sqlite::Migrator migrator(std::move(migrations));
  const auto path = directory / kFileName;
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  // Opening the pool and reading what the file records change nothing in a file any agent has
  // opened before: it is in WAL mode already. So a file refused here is left as it was found,
  // and the error says so, naming the cause.
  std::shared_ptr<platform::sqlite::ConnectionPool> pool;
  std::optional<SchemaVersion> recorded;
  try {
    pool = std::make_shared<platform::sqlite::ConnectionPool>(path);
    if (schema) recorded = pool->read([](Connection& db) { return recordedSchema(db); });
  } catch (const platform::Error& error) {
    pool.reset();
    if (!existed) {
      forgetEmptyFile(path);
      throw platform::Error(error.domain(), error.code(),
                            "the database " + path.string() + " cannot be created: " + error.message());
    }
    throw platform::Error(
        error.domain(), error.code(),
        "the database " + path.string() + " cannot be opened: " + error.message() + ". The file was left unchanged.");
  }
  if (schema) refuseIncompatible(*recorded, *schema, pool->path());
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
  std::string problem;
  auto container = platform::Paths::appGroupContainer(appGroupID, &problem);
  if (!container)
    throw platform::Error(kErrorDomain, kNoContainer,
                          "App Group container unavailable for " + std::string(appGroupID) + ": " + problem +
                              ". The database was left as it was.");
  return AgentStore(*container, std::move(migrations), schema);
}

}  // namespace quorlin::store
