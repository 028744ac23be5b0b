#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"
#include "QuorlinAgent/store/SchemaVersion.h"

namespace quorlin::store {

// The agent's one local database, "Quorlin.sqlite" in the application group's container, which
// every program of the group may open at the same time. It holds nothing but the connection
// pool and the migrations it is given; the tables and their queries belong to the product
// integrations and the recents, which reach the file only through dbWriter().
//
// A store exists only fully migrated. It is a handle: copies share one pool, which closes
// when the last copy goes or when any copy is closed. Every opener builds its own store (and pool) on the file; pools
// and processes are kept apart by SQLite's file locks, waited on with a busy timeout.
class AgentStore {
 public:
  static constexpr const char* kFileName = "Quorlin.sqlite";
  static constexpr const char* kErrorDomain = "AgentStore";
  static constexpr long long kNoContainer = 1;
  static constexpr long long kWrittenByNewerSchema = 2;

  // Opens or creates Quorlin.sqlite in `directory` and applies the pending ones of
  // `migrations`, in order (the application passes its full list; a product's tests pass the
  // product's own). The directory must exist; a missing one fails with SQLite's open error
  // (no directory is created). A file that cannot be opened (not a regular file, not a
  // database, damaged, unreadable, disk full) fails before anything is written, with the
  // database layer's domain and code and a description "the database <path> cannot be opened:
  // <cause>. The file was left unchanged." ("cannot be created: <cause>" when there was no file;
  // the empty file the attempt made is removed). A failing migration's error is passed on; the
  // migrations before it stay applied.
  //
  // With `schema` (the application's), the file's recorded schema is checked first: when its
  // compatible version is above schema.version, the open fails with
  // Error(kErrorDomain, kWrittenByNewerSchema, …) naming both versions, and neither a migration
  // nor anything else is written. Otherwise, once migrated, the file records the newer of its
  // schema and `schema`, and the higher compatible version, so an older program never lowers
  // what a newer one recorded.
  AgentStore(const std::filesystem::path& directory, std::vector<platform::sqlite::Migration> migrations,
             std::optional<SchemaVersion> schema = std::nullopt);

  // The store in the container of the application group `appGroupID`, checked against and
  // recording `schema`. Fails with Error(kErrorDomain, kNoContainer, "App Group container
  // unavailable for <id>: <why>. The database was left as it was.") when there is no usable
  // container, without touching any file.
  static AgentStore sharedAppGroup(std::string_view appGroupID, std::vector<platform::sqlite::Migration> migrations,
                                   SchemaVersion schema);

  platform::sqlite::ConnectionPool& dbWriter() const noexcept { return *pool_; }

  // Closes the pool for every copy (ConnectionPool::close): a task that still holds a copy when
  // the agent stops runs no query after it, and the file is closed however long that copy
  // lives. Every later read or write through any copy fails with "the database is closed".
  void close() const noexcept { pool_->close(); }

 private:
  std::shared_ptr<platform::sqlite::ConnectionPool> pool_;
};

}  // namespace quorlin::store
