#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/Statement.h"

namespace quorlin::recents {

// One row of the table recents: a user had one item of one product at a time. The app text is
// stored and returned as it is; nothing here checks it against the two products.
struct RecentEntryRow {
  std::optional<std::int64_t> rowid;  // absent until inserted
  std::string userID;
  std::string app;
  std::string entityID;
  platform::Date openedAt;

  // "SELECT rowid, user_id, app, entity_id, opened_at FROM recents".
  static const char* selectColumns();
  // The row the statement (of selectColumns()) stands on. Throws the database's error when a
  // column cannot be read as its field.
  static RecentEntryRow read(const platform::sqlite::Statement& statement);

  // Inserts the four data columns (the database assigns rowid) and takes the new row id.
  void insert(platform::sqlite::Connection& db);

  bool operator==(const RecentEntryRow&) const = default;
};

}  // namespace quorlin::recents
