/*
 * Maps a RecentEntryRow to and from the recents table: reading by column position and inserting
 * the four data columns.
 */
#include "QuorlinAgent/recents/RecentEntryRow.h"

namespace quorlin::recents {

const char* RecentEntryRow::selectColumns() { return "SELECT rowid, user_id, app, entity_id, opened_at FROM recents"; }

RecentEntryRow RecentEntryRow::read(const platform::sqlite::Statement& statement) {
  // The indexes 0 to 4 follow the column order of selectColumns(); changing one means changing the
  // other.
  return RecentEntryRow{statement.column<std::int64_t>(0), statement.column<std::string>(1),
                        statement.column<std::string>(2), statement.column<std::string>(3),
                        statement.column<platform::Date>(4)};
}

void RecentEntryRow::insert(platform::sqlite::Connection& db) {
  db.execute("INSERT INTO recents (user_id, app, entity_id, opened_at) VALUES (?, ?, ?, ?)", userID, app, entityID,
             openedAt);
  // The id is read right after the insert on the same connection, before any other insert.
  rowid = db.lastInsertRowID();
}

}  // namespace quorlin::recents
