/*
 * Maps LumtaraProjectRow to and from the lumtara_projects table with bound statements. The SELECT,
 * INSERT and UPDATE texts name the same nine columns, and fetch builds the row by position, so the
 * column order must match the struct's field order.
 */
#include "QuorlinAgent/lumtara/LumtaraProjectRow.h"

namespace quorlin::lumtara {

using platform::Date;

std::optional<LumtaraProjectRow> LumtaraProjectRow::fetch(platform::sqlite::Connection& db, const std::string& id) {
  auto statement = db.prepare(
      "SELECT id, owner_id, title, data, created_at, updated_at, synced_at, remote_version, push_blocked_at "
      "FROM lumtara_projects WHERE id = ?");
  statement.bind(1, id);
  // The id is matched as given; nothing here lowercases it, so an id in any other form finds no
  // row.
  if (!statement.step()) return std::nullopt;
  // Column indexes 0 to 8 follow the SELECT list, and the aggregate initialiser takes them in the
  // struct's field order.
  return LumtaraProjectRow{statement.column<std::string>(0),
                           statement.column<std::string>(1),
                           statement.column<std::string>(2),
                           statement.column<std::string>(3),
                           statement.column<Date>(4),
                           statement.column<Date>(5),
                           statement.column<std::optional<Date>>(6),
                           statement.column<std::optional<std::int64_t>>(7),
                           statement.column<std::optional<Date>>(8)};
}

void LumtaraProjectRow::insert(platform::sqlite::Connection& db) const {
  db.execute(
      "INSERT INTO lumtara_projects (id, owner_id, title, data, created_at, updated_at, synced_at, remote_version, "
      "push_blocked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, ownerID, title, data, createdAt, updatedAt, syncedAt, remoteVersion, pushBlockedAt);
}

void LumtaraProjectRow::update(platform::sqlite::Connection& db) const {
  // The SET list takes eight values and the id comes last for the WHERE clause; the arguments must
  // keep the placeholders' order.
  db.execute(
      "UPDATE lumtara_projects SET owner_id = ?, title = ?, data = ?, created_at = ?, updated_at = ?, synced_at = ?, "
      "remote_version = ?, push_blocked_at = ? WHERE id = ?",
      ownerID, title, data, createdAt, updatedAt, syncedAt, remoteVersion, pushBlockedAt, id);
}

}  // namespace quorlin::lumtara
